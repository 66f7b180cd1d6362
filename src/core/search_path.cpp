/*
 * Splits a PATH value into its entries and finds the first one that holds an executable file of a
 * given name. The lookup gives up quietly, so a caller cannot tell an unset PATH from a name that
 * was not found.
 */
#include "core/search_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/folders.hpp"

namespace buildloft {

std::vector<std::string_view> split_search_path(std::string_view path) {
  std::vector<std::string_view> entries;
  for (;;) {
    const auto colon = path.find(':');
    // With npos as count, substr takes the rest: "a::b" gives "a", "" and "b", and an empty value
    // gives one empty entry.
    entries.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    path.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_on_search_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const auto path = folders::env("PATH");
  if (!path) return std::nullopt;
  for (const std::string_view entry : split_search_path(*path)) {
    if (entry.empty()) continue;
    std::string candidate(entry);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    // A relative entry counts from the current folder; the answer is absolute,
    // so it still names the same file when started from another folder.
    if (candidate.front() != '/') {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(candidate, ec);
      if (ec) continue;
      candidate = absolute.string();
    }
    struct stat st {};
    // Folders carry execute bits too and would pass access alone.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace buildloft
