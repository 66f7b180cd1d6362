#pragma once
// The private per-user runtime area's root and its log file.
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace buildloft {

// Resolves, checks and creates the runtime root; returns its canonical path.
Result<std::filesystem::path> resolve_runtime_root();
// <root>/logs/buildloft.log; creates the logs folder.
Result<std::filesystem::path> log_file_path();
// Appends "[SystemTime { intervals: N }] <message>\n"; never fails.
void append_log_line(std::string_view message);
// The time stamp part of a log line for the current instant.
std::string log_time_stamp();
// Log text with each line's leading "[SystemTime { intervals: N }]" written as
// a date, "[2026-01-31 09:05:07.250 UTC]"; other text is kept as it is.
std::string log_with_dated_stamps(std::string_view text);
// mkdir -p with private modes; an existing folder is fine. 0 or an errno value,
// EEXIST when `p` names something other than a folder.
int create_private_dirs(const std::filesystem::path& p);

inline constexpr std::uintmax_t kLogRotateBytes = 4'194'304;

}  // namespace buildloft
