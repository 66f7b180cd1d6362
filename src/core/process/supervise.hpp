#pragma once
// Supervised child processes: each runs in a run folder of the runtime area,
// in a session of its own, with its output captured, under a time limit and
// disk guards. Each is started by the run guard (src/guard), a small program
// installed beside this one, which ends the child's whole tree, sessions of
// their own included, when the child exits, when a limit or disk guard trips
// and when this process ends however it ends. Also the detached start of a
// program that is only reaped, which may outlive it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace buildloft::process {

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
  // Written to the child's standard input, which is then closed; without it
  // standard input is the null device.
  std::optional<std::string> stdin_text;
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

// The outcome of a run, or its failure in the words the user reads (kept verbatim).
Result<ProcessOutcome> run_monitored_process(const ProcessCommand& command, std::chrono::nanoseconds limit,
                                             const std::optional<StorageGrowthMonitor>& monitor = std::nullopt);

// How a supervised run is set up and watched.
struct SupervisionOptions {
  std::string_view run_kind = "process";
  std::uint64_t reservation = kProcessRunReservation;
  // The run folder's quota (and the monitor) checked between waits.
  bool check_disks = true;
  std::optional<StorageGrowthMonitor> monitor;
};

// Why a supervised run ended without an exit to report.
struct SupervisionFailure {
  enum class Kind {
    Setup,         // `text`: the run folder or the monitor's baseline; nothing started
    Start,         // `os_error`: the child could not be started
    Input,         // `os_error`: writing its standard input failed; the child ends by itself
    Wait,          // `os_error`: waiting for the child failed
    Disconnected,  // the waiter ended without a result
    TimedOut,      // the limit passed; the tree has been killed
    Disk,          // `text`: a disk check failed; the tree has been killed
  };
  Kind kind = Kind::Setup;
  int os_error = 0;
  std::string text;
};

// The runner behind run_monitored_process, for callers with texts of their own.
std::expected<ProcessOutcome, SupervisionFailure> supervise_process(const ProcessCommand& command,
                                                                    std::chrono::nanoseconds limit,
                                                                    const SupervisionOptions& options);

// The output when the child exits with code 0; otherwise its output, or the
// runner's own text, as the error.
Result<std::string> run_command_with_timeout(const ProcessCommand& command, std::chrono::nanoseconds limit);

// The run guard beside this program's executable; nothing when it is not
// installed there (a child then still dies with this process, and what it
// started is reaped at the next start).
const std::optional<std::string>& run_guard_program();

// Kills the tree of every supervised child still running (at exit).
void kill_all_supervised_processes();
// At exit: kills every supervised child, and any started afterwards as soon as
// it is registered (a worker may still be starting one).
void end_supervision();

// Starts `argv` (the first entry an absolute program path) in a session of its
// own with the application's environment and the null device as its standard
// streams; it is not waited for, only reaped when it ends. An OS error number
// on failure.
std::expected<void, int> start_detached_process(const std::vector<std::string>& argv);

}  // namespace buildloft::process
