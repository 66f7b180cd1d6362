#pragma once
// Project validation: the project's own quality scripts run through npm,
// either in the project folder or in a private copy of it in the runtime area
// (dependencies installed there from the lock file, install scripts off), so
// that the real project is never touched.
// Commands: run_workspace_stabilize_cmd, run_workspace_stabilize_sandbox_cmd.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/process/supervise.hpp"

namespace buildloft::command {
class Table;
}  // namespace buildloft::command

namespace buildloft::quorlenix_cli {

// Limits of one sandbox copy.
inline constexpr std::uint64_t kSandboxReservation = 1'342'177'280;
inline constexpr std::uint64_t kSandboxFileLimit = 10'000;
inline constexpr std::uint64_t kSandboxByteLimit = 268'435'456;
inline constexpr std::uint64_t kSandboxFileSizeLimit = 33'554'432;
// Folders down to six levels below the root are copied; the seventh is refused.
inline constexpr int kSandboxDepthLimit = 7;

// The time limits of the npm children and how far the sandbox may grow during
// each of them.
struct StabilizeLimits {
  std::chrono::seconds install_limit{300};
  std::chrono::seconds script_limit{600};
  std::uint64_t growth_quota = 1'073'741'824;
};

// Validates the project at `root` (trimmed) in place, or in a sandbox copy
// that is removed again on every way out. A refusal or a failed run is the
// error; a skipped or failed validation is an outcome with `success` false.
Result<process::ProcessOutcome> stabilize_workspace(std::string_view root, bool sandbox,
                                                    const StabilizeLimits& limits = {});

// Copies the project below `source_root` (a canonical folder) into the
// existing, empty `destination_root`, leaving out dependency, build and hidden
// entries and refusing links, special files, names that differ only in case,
// oversized files, too many files or bytes and too deep nesting.
Status copy_workspace_to_sandbox(const std::filesystem::path& source_root,
                                 const std::filesystem::path& destination_root);

// The environment of a validation child: only the kept variables of this
// process, and npm's cache inside the project; creates the project's
// validation temporary folder.
Status prepare_sandbox_environment(process::ProcessCommand& command, const std::filesystem::path& project);

// run_workspace_stabilize_cmd and run_workspace_stabilize_sandbox_cmd, on the blocking pool.
void register_stabilize_commands(command::Table& t);

}  // namespace buildloft::quorlenix_cli
