#pragma once
// Supervised child processes: each runs in a run folder of the runtime area,
// in a session of its own, with its output captured, under a time limit and
// disk guards; its whole tree is killed when a limit or guard trips.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace buildloft::quorlenix_cli {

struct ProcessCommand {
  // A path with a "/" is used as given (relative to the working folder when
  // one is set); a bare name is looked up on the PATH of the child's environment.
  std::string program;
  std::vector<std::string> args;
  // Set on top of the inherited environment, in order; a later entry of the
  // same name wins.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child inherits nothing of the application's environment and gets only
  // `environment` (and the temporary-folder variables).
  bool clear_environment = false;
  std::optional<std::filesystem::path> working_folder;
};

struct ProcessOutcome {
  bool success = false;  // exited with code 0
  std::string output;    // standard output, then standard error
};

// Stops a run when the tree below `root` grows by more than `growth_quota` bytes.
struct StorageGrowthMonitor {
  std::filesystem::path root;
  std::uint64_t growth_quota = 0;
};

inline constexpr std::uint64_t kProcessRunReservation = 536'870'912;
// Output kept per stream; the rest is read and dropped.
inline constexpr std::size_t kProcessOutputCap = 16 * 1024 * 1024;

Result<ProcessOutcome> run_monitored_process(const ProcessCommand& command, std::chrono::nanoseconds limit,
                                             const std::optional<StorageGrowthMonitor>& monitor = std::nullopt);

// The output when the child exits with code 0; otherwise its output, or the
// runner's own text, as the error.
Result<std::string> run_command_with_timeout(const ProcessCommand& command, std::chrono::nanoseconds limit);

// Kills the process, its process group, every process of its session and all
// their descendants. The caller must not have reaped `pid` yet, so the id cannot
// have been reused.
void kill_process_tree(std::uint32_t pid);

// Kills the tree of every supervised child still running (at exit).
void kill_all_supervised_processes();

}  // namespace buildloft::quorlenix_cli
