#pragma once
// Paths and arguments as the kernel reads them: strings that end at the
// first NUL byte.
#include <optional>
#include <string>
#include <string_view>

namespace buildloft {

// True when `s` holds a NUL byte, so the kernel would see only a part of it.
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// stat(2) following links finds a regular file; false for a path holding a NUL byte.
bool is_regular_file_path(const std::string& path);

// realpath(3): the absolute form with no link, "." or ".." left in it.
// Nothing, with errno set, when it does not resolve; EINVAL for a path
// holding a NUL byte.
std::optional<std::string> real_path(const std::string& path);

}  // namespace buildloft
