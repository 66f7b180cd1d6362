// Persistent artifacts: files in <root>/<area> with identity files, a quota and an age limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "core/uuid.hpp"

namespace buildloft {

namespace fs = std::filesystem;
using namespace runtime_detail;

namespace {

constexpr int kPlaceAttempts = 16;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<fs::path> real_path(const fs::path& p) {
  char resolved[PATH_MAX];
  if (!::realpath(p.c_str(), resolved)) return std::nullopt;
  return fs::path(resolved);
}

Status write_and_sync(int fd, std::string_view bytes) {
  if (auto w = write_all(fd, bytes); !w) return w;
  if (::fsync(fd) != 0) return fail(last_os_error());
  return {};
}

int create_new(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::string sanitize_artifact_extension(std::string_view text, std::size_t max_count) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max_count) break;
    if (ascii_alnum(c)) out += c;
  }
  return out;
}

Result<std::string> store_runtime_artifact(std::string_view area, std::string_view extension,
                                           std::string_view payload, std::string_view identity,
                                           std::uint64_t quota, RuntimeMaxAge max_age) {
  const std::string area_name = sanitize_runtime_name(area, 32);
  if (area_name.empty() || payload.empty() || quota == 0)
    return fail("Buildloft persistent artifact contract is invalid");
  const std::string ext = sanitize_artifact_extension(extension, 12);

  auto lock = lock_runtime_area(area_name);
  if (!lock) return fail(lock.error());
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());

  const fs::path folder = *root / area_name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Could not create Buildloft runtime area: " + last_os_error());
  UniqueFd area_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!area_fd) return fail("Could not create Buildloft runtime area: " + last_os_error());

  const struct timespec now = realtime_now();
  const __int128 max_nanos = static_cast<__int128>(max_age.seconds) * 1'000'000'000 + max_age.nanos;

  auto entries = list_entries(area_fd.get());
  if (!entries) {
    const ListError& e = entries.error();
    return fail(std::string(e.opening ? "Could not inspect Buildloft runtime area: "
                                      : "Could not inspect Buildloft runtime entry: ") +
                os_error_text(e.error));
  }

  std::uint64_t used = 0;
  for (const auto& [name, type] : *entries) {
    struct stat st {};
    if (::fstatat(area_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("Could not inspect Buildloft runtime entry: " + last_os_error());
    if (!S_ISREG(st.st_mode)) return fail("Buildloft persistent area contains an unsafe entry");
    if (nanos_between(st.st_mtim, now) > max_nanos) {
      if (::unlinkat(area_fd.get(), name.c_str(), 0) != 0)
        return fail("Could not reap expired Buildloft artifact: " + last_os_error());
      continue;
    }
    used = saturating_add(used, static_cast<std::uint64_t>(st.st_size));
  }

  const std::uint64_t needed = saturating_add(payload.size(), identity.size());
  if (needed > quota || saturating_add(used, needed) > quota)
    return fail("Buildloft persistent artifact quota is exhausted");
  if (auto room = check_disk_headroom(folder, needed); !room) return fail(room.error());

  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    const std::string stem = random_uuid_simple();
    const std::string file_name = ext.empty() ? stem : stem + "." + ext;
    const std::string identity_name = stem + "." + ext + ".sha256";

    UniqueFd file(create_new(area_fd.get(), file_name));
    if (!file) {
      if (errno == EEXIST) continue;
      return fail("Could not allocate Buildloft runtime file: " + last_os_error());
    }
    const auto drop = [&](bool with_identity) {
      ::unlinkat(area_fd.get(), file_name.c_str(), 0);
      if (with_identity) ::unlinkat(area_fd.get(), identity_name.c_str(), 0);
    };
    if (auto w = write_and_sync(file.get(), payload); !w) {
      drop(false);
      return fail("Could not persist Buildloft artifact: " + w.error());
    }
    UniqueFd id_file(create_new(area_fd.get(), identity_name));
    if (!id_file) {
      const std::string err = last_os_error();
      drop(false);
      return fail("Could not allocate Buildloft artifact identity: " + err);
    }
    if (auto w = write_and_sync(id_file.get(), identity); !w) {
      drop(true);
      return fail("Could not persist Buildloft artifact identity: " + w.error());
    }
    if (auto c = file.close(); !c) {
      drop(true);
      return fail("Could not persist Buildloft artifact: " + c.error());
    }
    if (auto c = id_file.close(); !c) {
      drop(true);
      return fail("Could not persist Buildloft artifact identity: " + c.error());
    }
    ::fsync(area_fd.get());  // the new names themselves; a failure changes nothing above
    return (folder / file_name).string();
  }
  return fail("Could not allocate a unique Buildloft runtime bundle");
}

Result<fs::path> resolve_runtime_artifact(const fs::path& path, std::string_view area) {
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  const fs::path folder = *root / std::string(area);
  const auto resolved = real_path(path);
  if (!resolved) return fail("Buildloft runtime artifact does not exist");
  const auto area_path = real_path(folder);
  if (!area_path) return fail("Buildloft runtime artifact area does not exist");
  if (!path_within(*resolved, *area_path)) return fail("Buildloft runtime artifact is outside its private managed root");

  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("Buildloft runtime artifact must be a regular file");
  // The area holds only regular files: a link placed in it is refused, not
  // taken for the file it points to.
  struct stat own {};
  if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    fs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    if (real_path(parent) == area_path) return fail("Buildloft runtime artifact must be a regular file");
  }
  return *resolved;
}

}  // namespace buildloft
