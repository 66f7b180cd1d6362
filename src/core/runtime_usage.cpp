// Usage of a folder tree and free space of its volume.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/runtime_area.hpp"

namespace buildloft {

namespace {

// Errors that may clear within milliseconds; everything else is final.
bool transient(int err) { return err == EINTR || err == EAGAIN || err == EBUSY; }

// Runs op (0 or an errno value) up to five times, sleeping 2, 4, 8 and 16 ms
// between tries while it fails transiently.
template <class Op>
int with_retries(Op op) {
  int err = op();
  for (int delay = 2; delay <= 16 && transient(err); delay *= 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    err = op();
  }
  return err;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

Result<std::uint64_t> measure_runtime_usage(const std::filesystem::path& folder, std::uint64_t entry_limit) {
  std::vector<std::string> pending{folder.string()};
  bool start = true;
  std::uint64_t total = 0;
  std::uint64_t entries = 0;

  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    const bool is_start = std::exchange(start, false);

    // The starting folder may be given through a link; nothing below it is followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_start ? 0 : O_NOFOLLOW);
    DirHandle dir;
    const int open_err = with_retries([&] {
      const int fd = ::open(path.c_str(), flags);
      if (fd < 0) return errno;
      DIR* d = ::fdopendir(fd);
      if (!d) {
        const int err = errno;
        ::close(fd);
        return err;
      }
      dir.reset(d);
      return 0;
    });
    if (open_err) {
      if (open_err == ENOENT && !is_start) continue;  // vanished during the walk
      return fail("Could not inspect Buildloft runtime usage: " + os_error_text(open_err));
    }

    const int dfd = ::dirfd(dir.get());
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (!e) {
        if (errno != 0) return fail("Could not inspect Buildloft runtime entry: " + last_os_error());
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > entry_limit) return fail("Buildloft runtime entry limit is exhausted");

      if (e->d_type == DT_DIR) {
        pending.push_back(fmt::format("{}/{}", path, name));
        continue;
      }
      struct stat st {};
      const int stat_err =
          with_retries([&] { return ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno; });
      if (stat_err == ENOENT) continue;
      if (stat_err) return fail("Could not inspect Buildloft runtime entry: " + os_error_text(stat_err));

      if (S_ISDIR(st.st_mode)) {
        pending.push_back(fmt::format("{}/{}", path, name));
      } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        // A link counts with its own length and is never followed.
        total = runtime_detail::saturating_add(total, static_cast<std::uint64_t>(st.st_size));
      } else if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) {
        // A child's listening socket or named pipe holds no bytes on disk.
      } else {
        return fail("Buildloft runtime contains a non-regular entry");
      }
    }
  }
  return total;
}

Status check_disk_headroom(const std::filesystem::path& path, std::uint64_t reserve) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0)
    return fail("Could not inspect Buildloft runtime disk capacity: " + last_os_error());
  const std::uint64_t free_bytes = saturating_mul(sv.f_bavail, sv.f_frsize);
  const std::uint64_t needed = runtime_detail::saturating_add(reserve, kRuntimeMinimumFreeBytes);
  if (free_bytes < needed)
    return fail(fmt::format(
        "Buildloft runtime disk headroom is insufficient (free={}, required reserve={}, minimum free={})", free_bytes,
        reserve, kRuntimeMinimumFreeBytes));
  return {};
}

}  // namespace buildloft
