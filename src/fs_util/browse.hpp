#pragma once
// Folder browsing and project roots: listing one folder, testing paths, the
// project-root check shared by the workspace file commands, the home folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace buildloft::fs_util {

struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  ordered_json to_json() const;  // {name, path, isDir} in this order
};

inline constexpr std::uint64_t kDefaultListLimit = 200;
inline constexpr std::uint64_t kMaxListLimit = 500;

// Removes invisible characters, surrounding white space and quotes, and
// trailing separators of a pasted path.
std::string clean_path_argument(std::string_view text);

// Folders first, then by lower-cased name; hidden (dot) names skipped; at most
// `limit` entries (200 when none, capped at 500).
Result<std::vector<DirEntry>> list_directory(std::string_view path, std::optional<std::uint64_t> limit);
bool path_exists(std::string_view path);
// Non-empty, absolute, an existing folder and not the running program's folder.
bool is_valid_project_root(std::string_view path);
Result<std::string> home_directory();

}  // namespace buildloft::fs_util
