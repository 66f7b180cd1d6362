#include "core/refused_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/runtime_root.hpp"

namespace buildloft {

namespace {

// rename(2) that fails with EEXIST instead of replacing `to`.
int rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: link (never replaces), then unlink.
  if (::link(from, to) != 0) return errno;
  if (::unlink(from) != 0) {
    const int e = errno;
    ::unlink(to);
    return e;
  }
  return 0;
}

}  // namespace

Result<std::filesystem::path> keep_refused_file_aside(const std::filesystem::path& file) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base = fmt::format("{}.refused-{}", file.string(), seconds);
  int err = 0;
  for (int n = 1; n <= 1000; ++n) {
    const std::string target = n == 1 ? base : fmt::format("{}-{}", base, n);
    err = rename_no_replace(file.c_str(), target.c_str());
    if (err == 0) {
      append_log_line(fmt::format("refused file kept aside: {} -> {}", file.string(), target));
      return std::filesystem::path(target);
    }
    if (err != EEXIST) break;
  }
  append_log_line(fmt::format("could not keep refused file aside: {}: {}", file.string(), os_error_text(err)));
  return fail(os_error_text(err));
}

}  // namespace buildloft
