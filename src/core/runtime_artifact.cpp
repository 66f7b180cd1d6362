// Persistent artifacts: files in <root>/<area> with identity files, a quota and an age limit.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/fd.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "core/uuid.hpp"

namespace buildloft {

namespace fs = std::filesystem;
using namespace runtime_detail;

namespace {

// Bounds the tries both for a fresh temporary name in begin and for a fresh stem in commit; only a
// name that already exists uses up a try, other errors end the call at once.
constexpr int kPlaceAttempts = 16;

// Follows every link and ".." to the canonical path. The target has to exist, since realpath fails
// otherwise, and every failure comes back as nullopt without its errno.
std::optional<fs::path> resolved_path(const fs::path& p) {
  char resolved[PATH_MAX];
  if (!::realpath(p.c_str(), resolved)) return std::nullopt;
  return fs::path(resolved);
}

// Success means the bytes were flushed as well as written, so commit can let a later rename depend
// on them.
Status write_and_sync(int fd, std::string_view bytes) {
  if (auto w = write_all(fd, bytes); !w) return w;
  if (::fsync(fd) != 0) return fail(last_os_error());
  return {};
}

// O_EXCL makes an existing name, even a dangling link, fail with EEXIST, which callers treat as
// "try another name". Returns the raw descriptor or -1, with errno left for the caller to read.
int create_new(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

// Dropping dots keeps the stored names parseable: "tar.gz" becomes "targz", so the first dot after
// the stem starts the extension. An empty result is valid and gives a name without extension.
std::string sanitize_artifact_extension(std::string_view text, std::size_t max_count) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max_count) break;
    if (ascii_alnum(c)) out += c;
  }
  return out;
}

namespace {

constexpr std::string_view kPendingSuffix = ".partial";

// Tests only the first 32 characters and accepts lower-case digits only; whatever follows them is
// for the caller to judge.
bool is_hex_stem(std::string_view name) {
  if (name.size() < 32) return false;
  for (char c : name.substr(0, 32))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "." + 32 hex digits + ".partial": a file still being written.
bool is_pending_name(std::string_view name) {
  return name.size() == 1 + 32 + kPendingSuffix.size() && name.front() == '.' && is_hex_stem(name.substr(1)) &&
         name.ends_with(kPendingSuffix);
}

// The partner of an artifact (its identity) or of an identity (its artifact),
// for names of the form this store gives; none for any other name.
std::optional<std::string> partner_of(std::string_view name) {
  // Examples, with S as the 32-digit stem: "S.png" and "S.png.sha256" name each other, and so do
  // "S" and "S..sha256". "S.sha256" has 39 characters, one short of the 40 an identity needs, so
  // it counts as an artifact with extension "sha256" and pairs with "S.sha256.sha256".
  if (!is_hex_stem(name)) return std::nullopt;
  const std::string_view stem = name.substr(0, 32);
  constexpr std::string_view kIdentity = ".sha256";
  // <stem>.<ext>.sha256, <ext> possibly empty.
  if (name.size() >= 32 + 1 + kIdentity.size() && name[32] == '.' && name.ends_with(kIdentity)) {
    const std::string_view ext = name.substr(33, name.size() - 33 - kIdentity.size());
    return ext.empty() ? std::string(stem) : std::string(stem) + "." + std::string(ext);
  }
  if (name.size() == 32) return std::string(stem) + "..sha256";
  if (name[32] == '.') return std::string(name) + ".sha256";
  return std::nullopt;
}

// Whether the writer of a pending file has gone: nobody holds its lock.
bool writer_gone(int area_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging should the name be a FIFO. flock conflicts between
  // separate opens even inside one process, so this process's own other pending files also show as
  // held.
  UniqueFd probe(::openat(area_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A file that cannot be opened counts as still being written, so doubt leads to keeping it. A
  // lock won by the probe ends when the descriptor closes on return.
  if (!probe) return false;
  return ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

// The area lock lasts only for this call, while the flock on the temporary file stays with file_
// until commit or discard. Long writes therefore don't block other users of the area.
Result<PendingRuntimeArtifact> PendingRuntimeArtifact::begin(std::string_view area, std::string_view extension) {
  PendingRuntimeArtifact out;
  out.area_name_ = sanitize_runtime_name(area, 32);
  if (out.area_name_.empty()) return fail("Buildloft persistent artifact contract is invalid");
  out.extension_ = sanitize_artifact_extension(extension, 12);

  // Created and locked under the area lock, so no commit takes it for a dead writer's.
  auto lock = lock_runtime_area(out.area_name_);
  if (!lock) return fail(lock.error());
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  out.folder_ = *root / out.area_name_;
  // An existing area is fine. The open that follows insists on a real directory and rejects a
  // link, and later file operations go through that descriptor rather than the path.
  if (::mkdir(out.folder_.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Could not create Buildloft runtime area: " + last_os_error());
  out.area_fd_ = UniqueFd(::open(out.folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.area_fd_) return fail("Could not create Buildloft runtime area: " + last_os_error());

  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    const std::string name = "." + random_uuid_simple() + std::string(kPendingSuffix);
    UniqueFd file(create_new(out.area_fd_.get(), name));
    if (!file) {
      if (errno == EEXIST) continue;
      return fail("Could not allocate Buildloft runtime file: " + last_os_error());
    }
    struct stat st {};
    // The device and inode taken here are what discard later compares before it deletes anything.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.get(), &st) != 0) {
      // temp_name_ is not set yet, so the destructor of `out` would leave this file behind; it has
      // to be unlinked here. The error text is taken first because unlinkat may change errno.
      const std::string err = last_os_error();
      ::unlinkat(out.area_fd_.get(), name.c_str(), 0);
      return fail("Could not allocate Buildloft runtime file: " + err);
    }
    out.file_ = std::move(file);
    out.temp_name_ = name;
    out.dev_ = st.st_dev;
    out.ino_ = st.st_ino;
    return out;
  }
  return fail("Could not allocate a unique Buildloft runtime bundle");
}

// The exchange leaves the source with a surely empty temp_name_, which a plain string move doesn't
// promise. That empty name stops the source's destructor from deleting the file the new object now
// owns.
PendingRuntimeArtifact::PendingRuntimeArtifact(PendingRuntimeArtifact&& o) noexcept
    : area_name_(std::move(o.area_name_)),
      extension_(std::move(o.extension_)),
      folder_(std::move(o.folder_)),
      area_fd_(std::move(o.area_fd_)),
      file_(std::move(o.file_)),
      temp_name_(std::exchange(o.temp_name_, {})),
      dev_(o.dev_),
      ino_(o.ino_),
      size_(o.size_) {}

PendingRuntimeArtifact& PendingRuntimeArtifact::operator=(PendingRuntimeArtifact&& o) noexcept {
  if (this != &o) {
    // Must come before the members are overwritten: deleting the old temporary file needs the old
    // area descriptor, name and inode.
    discard();
    area_name_ = std::move(o.area_name_);
    extension_ = std::move(o.extension_);
    folder_ = std::move(o.folder_);
    area_fd_ = std::move(o.area_fd_);
    file_ = std::move(o.file_);
    temp_name_ = std::exchange(o.temp_name_, {});
    dev_ = o.dev_;
    ino_ = o.ino_;
    size_ = o.size_;
  }
  return *this;
}

// An empty temp_name_ means there is nothing to delete, as after a move, a successful commit or an
// earlier discard, so repeated calls do no harm. The file is closed last, which holds its lock
// until the name is gone.
void PendingRuntimeArtifact::discard() {
  if (!temp_name_.empty() && area_fd_) {
    // Only the file this writer made, never one put in its place.
    struct stat st {};
    if (::fstatat(area_fd_.get(), temp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_)
      ::unlinkat(area_fd_.get(), temp_name_.c_str(), 0);
  }
  temp_name_.clear();
  file_.reset();
}

Status PendingRuntimeArtifact::append(std::string_view bytes) {
  if (!file_) return fail("Could not persist Buildloft artifact: the artifact is no longer open");
  if (auto w = write_all(file_.get(), bytes); !w) return fail("Could not persist Buildloft artifact: " + w.error());
  // Counts only fully written appends. commit uses this figure for the quota and refuses a size of
  // zero.
  size_ += bytes.size();
  return {};
}

Result<std::string> PendingRuntimeArtifact::commit(std::string_view identity, std::uint64_t quota,
                                                   RuntimeMaxAge max_age) {
  // Declared before the area lock, so it runs after that lock is released on each return path. A
  // commit elsewhere may then have reaped the temporary file already, which discard's inode check
  // tolerates.
  struct Discard {
    PendingRuntimeArtifact& p;
    ~Discard() { p.discard(); }
  } discard_on_return{*this};
  if (!file_ || size_ == 0 || quota == 0) return fail("Buildloft persistent artifact contract is invalid");

  auto lock = lock_runtime_area(area_name_);
  if (!lock) return fail(lock.error());
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fsync(file_.get()) != 0) return fail("Could not persist Buildloft artifact: " + last_os_error());
  // Its lock may go now: nobody else reaps the area while this one holds it.
  if (auto c = file_.close(); !c) return fail("Could not persist Buildloft artifact: " + c.error());

  const struct timespec now = realtime_now();
  // Computed in 128 bits because a large 64-bit count of seconds times 1,000,000,000 would
  // overflow 64 bits.
  const __int128 max_nanos = static_cast<__int128>(max_age.seconds) * 1'000'000'000 + max_age.nanos;

  auto entries = list_entries(area_fd_.get());
  if (!entries) {
    const ListError& e = entries.error();
    return fail(std::string(e.opening ? "Could not inspect Buildloft runtime area: "
                                      : "Could not inspect Buildloft runtime entry: ") +
                os_error_text(e.error));
  }

  std::map<std::string, std::uint64_t> kept;  // name -> size
  for (const auto& [name, type] : *entries) {
    // This file's own lock was released just above, so writer_gone would take it for abandoned and
    // delete it. Skipping it also keeps its bytes from being counted twice in the quota.
    if (name == temp_name_) continue;
    struct stat st {};
    if (::fstatat(area_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("Could not inspect Buildloft runtime entry: " + last_os_error());
    if (!S_ISREG(st.st_mode)) return fail("Buildloft persistent area contains an unsafe entry");
    const bool pending = is_pending_name(name);
    // Pending files are judged by their lock alone, so a slow writer may outlast max_age. Other
    // files go only when strictly older than the limit; one dated in the future has a negative age
    // and stays.
    if (pending ? writer_gone(area_fd_.get(), name) : nanos_between(st.st_mtim, now) > max_nanos) {
      if (::unlinkat(area_fd_.get(), name.c_str(), 0) != 0)
        return fail("Could not reap expired Buildloft artifact: " + last_os_error());
      continue;
    }
    kept.emplace(name, static_cast<std::uint64_t>(st.st_size));
  }
  // An artifact without its identity can never be installed, and an identity
  // alone proves nothing: a writer that died between the two left them.
  for (auto it = kept.begin(); it != kept.end();) {
    // Ageing can split a pair, since the two files have their own modification times; this pass
    // then removes the half that is left. Names without a partner form, live pending files among
    // them, stay and count toward the quota.
    const auto partner = partner_of(it->first);
    if (partner && !kept.contains(*partner)) {
      if (::unlinkat(area_fd_.get(), it->first.c_str(), 0) != 0)
        return fail("Could not reap expired Buildloft artifact: " + last_os_error());
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
  std::uint64_t used = 0;
  for (const auto& [name, size] : kept) used = saturating_add(used, size);

  // The identity's bytes count too. With quota 1000, 400 bytes used, an artifact of 600 and an
  // identity of 64, needed is 664 and the total 1064, so the commit fails. Files reaped above stay
  // deleted even then.
  const std::uint64_t needed = saturating_add(size_, identity.size());
  if (needed > quota || saturating_add(used, needed) > quota)
    return fail("Buildloft persistent artifact quota is exhausted");
  // The artifact's bytes are on the volume already.
  if (auto room = check_disk_headroom(folder_, identity.size()); !room) return fail(room.error());

  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    // Each try takes a new stem, so artifact and identity always share one. A crash before the
    // rename leaves an identity without artifact and an unlocked temporary file, both of which a
    // later commit reaps.
    const std::string stem = random_uuid_simple();
    const std::string file_name = extension_.empty() ? stem : stem + "." + extension_;
    const std::string identity_name = stem + "." + extension_ + ".sha256";

    // The identity first: the artifact's name appears only beside it.
    UniqueFd id_file(create_new(area_fd_.get(), identity_name));
    if (!id_file) {
      if (errno == EEXIST) continue;
      return fail("Could not allocate Buildloft artifact identity: " + last_os_error());
    }
    const auto drop_identity = [&] { ::unlinkat(area_fd_.get(), identity_name.c_str(), 0); };
    if (auto w = write_and_sync(id_file.get(), identity); !w) {
      drop_identity();
      return fail("Could not persist Buildloft artifact identity: " + w.error());
    }
    // Closing can still report a write error, so it is checked before the artifact gets its name.
    if (auto c = id_file.close(); !c) {
      drop_identity();
      return fail("Could not persist Buildloft artifact identity: " + c.error());
    }
    // The rename publishes the finished file in one step and never replaces an existing one. If
    // the name is taken, the temporary file is untouched and the next try can use it.
    if (::renameat2(area_fd_.get(), temp_name_.c_str(), area_fd_.get(), file_name.c_str(), RENAME_NOREPLACE) != 0) {
      // Saved first, because the unlink in drop_identity may overwrite errno.
      const int error = errno;
      drop_identity();
      if (error == EEXIST) continue;
      return fail("Could not persist Buildloft artifact: " + os_error_text(error));
    }
    // The file now lives under its final name, so the discard on return must find no temporary
    // name to remove.
    temp_name_.clear();
    ::fsync(area_fd_.get());  // the new names themselves; a failure changes nothing above
    return (folder_ / file_name).string();
  }
  return fail("Could not allocate a unique Buildloft runtime bundle");
}

Result<std::string> store_runtime_artifact(std::string_view area, std::string_view extension,
                                           std::string_view payload, std::string_view identity,
                                           std::uint64_t quota, RuntimeMaxAge max_age) {
  // Checked before begin, so a call with invalid arguments creates neither the area nor a
  // temporary file. If append or commit fails later, the pending object removes its file.
  if (sanitize_runtime_name(area, 32).empty() || payload.empty() || quota == 0)
    return fail("Buildloft persistent artifact contract is invalid");
  auto pending = PendingRuntimeArtifact::begin(area, extension);
  if (!pending) return fail(pending.error());
  if (auto w = pending->append(payload); !w) return fail(w.error());
  return pending->commit(identity, quota, max_age);
}

Result<fs::path> resolve_runtime_artifact(const fs::path& path, std::string_view area) {
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  // Both this folder and the given path are made canonical before they are compared, so ".." parts
  // and links cannot distort the containment test.
  const fs::path folder = *root / std::string(area);
  const auto resolved = resolved_path(path);
  if (!resolved) return fail("Buildloft runtime artifact does not exist");
  const auto area_path = resolved_path(folder);
  if (!area_path) return fail("Buildloft runtime artifact area does not exist");
  if (!path_within(*resolved, *area_path)) return fail("Buildloft runtime artifact is outside its private managed root");

  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail("Buildloft runtime artifact must be a regular file");
  // The area holds only regular files: a link placed in it is refused, not
  // taken for the file it points to.
  struct stat own {};
  // Looks at the path as given, because the canonical one no longer shows a final link. A link
  // lying elsewhere that leads to a file in the area is still accepted.
  if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    fs::path parent = path.parent_path();
    // A bare name such as "a.png" has an empty parent, which realpath rejects; "." stands for the
    // current folder, which may be the area itself.
    if (parent.empty()) parent = ".";
    if (resolved_path(parent) == area_path) return fail("Buildloft runtime artifact must be a regular file");
  }
  return *resolved;
}

}  // namespace buildloft
