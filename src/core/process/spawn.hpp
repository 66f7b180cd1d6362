#pragma once
// Starting a program with posix_spawn: its environment, its standard streams
// and any further descriptors it is to inherit, each at a number of its own.
#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.hpp"
#include "core/process/environment.hpp"

namespace buildloft::process {

// A descriptor of this process that the child sees as `target` (above 2),
// such as the two ends of a DevTools pipe at 3 and 4.
struct InheritedFd {
  int source = -1;
  int target = -1;
};

struct SpawnRequest {
  std::string path;               // the program file, used as given
  std::vector<std::string> argv;  // argv[0] first
  Environment env;                // the whole environment
  // The standard streams; -1 is the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::vector<InheritedFd> inherited;  // each target once
  std::optional<std::filesystem::path> working_folder;  // entered before the program starts
  // The child is killed (SIGKILL) when the thread that starts it ends, and so
  // when the application ends however it ends; it is not started at all when
  // the application is already ending.
  bool end_with_parent = false;
};

// Starts the program in a new session (no controlling terminal) with default
// signal handling and no blocked signals. The child holds its three standard
// streams, the inherited descriptors at their targets, and nothing else, not
// even descriptors another thread opened without O_CLOEXEC. Every source is
// first moved to fd 10 or above, past every target, with F_DUPFD_CLOEXEC, so no
// dup2 onto a target can overwrite a source still to be placed. An OS error
// number on failure: EINVAL for a NUL byte, an invalid environment entry or a
// bad target, EBADF for a bad source.
std::expected<pid_t, int> spawn_process(const SpawnRequest& request);

// Both ends of a new pipe, close-on-exec: [0] reads, [1] writes. An OS error number on failure.
std::expected<std::array<UniqueFd, 2>, int> make_pipe();

}  // namespace buildloft::process
