#pragma once
// Executable lookup on $PATH.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace buildloft {

// The entries of a PATH value, in order, empty ones included.
std::vector<std::string_view> split_search_path(std::string_view path);

// The first entry of $PATH holding a regular file `name` that this process
// may execute, as "<entry>/<name>", made absolute from the current folder when
// the entry is relative. Empty entries are skipped; nothing when PATH is unset
// or `name` holds a "/".
std::optional<std::string> find_on_search_path(std::string_view name);

}  // namespace buildloft
