/*
 * Moves a stored file that could not be used to a free name beside it, and describes the outcome
 * for the log and as JSON. refuse_at_load goes through keep_refused_file_aside, which tries names
 * in turn with a rename that cannot overwrite. A failed move is recorded in the result and does
 * not stop the caller.
 */
#include "core/refused_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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
  // Only these two errors mean the flag is unsupported; any other, EEXIST included, is the answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: link (never replaces), then unlink.
  if (::link(from, to) != 0) return errno;
  // Both names now lead to the same file. If the old one cannot go, the new one is taken back and
  // the first error is kept.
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
  // The first try has no suffix, the second ends in "-2", the last in "-1000". Only a taken name
  // leads to another try; if all are taken, EEXIST is reported.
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

LoadRefusal refuse_at_load(const std::filesystem::path& file, std::string reason) {
  LoadRefusal out{.file = file, .reason = std::move(reason)};
  append_log_line(fmt::format("stored file not used: {}: {}", file.string(), out.reason));
  struct stat st {};
  // lstat does not follow links, so a symbolic link is left in place even when it leads to a
  // regular file.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  if (auto moved = keep_refused_file_aside(file))
    out.kept = *moved;
  else
    out.not_kept = moved.error();
  return out;
}

std::string unreadable_reason(const std::filesystem::path& file, int err) {
  struct stat st {};
  // stat follows links, so a link to a regular file gets the text of `err`; so does a path that
  // cannot be examined.
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return "it is not a regular file";
  return os_error_text(err);
}

json load_refusal_json(const LoadRefusal& r) {
  return {{"file", r.file.string()},
          {"reason", r.reason},
          {"keptAs", r.kept ? json(r.kept->string()) : json(nullptr)},
          {"notKept", r.not_kept.empty() ? json(nullptr) : json(r.not_kept)}};
}

}  // namespace buildloft
