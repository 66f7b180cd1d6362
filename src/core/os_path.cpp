/*
 * Asks the file system about paths, turning away those with a NUL byte before c_str() can pass on
 * a shortened one.
 */
#include "core/os_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace buildloft {

bool is_regular_file_path(const std::string& path) {
  struct stat st {};
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> real_path(const std::string& path) {
  if (has_nul(path)) {
    errno = EINVAL;
    return std::nullopt;
  }
  // Given no buffer, realpath allocates the result, which free must release.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace buildloft
