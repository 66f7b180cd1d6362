// Area locks: <root>/.<name>.lock, created exclusively, broken when its owner
// has provably ended or the lock is stale.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/process/identity.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace buildloft {

namespace fs = std::filesystem;
using namespace runtime_detail;

namespace {

constexpr std::size_t kLockReadCap = 65536;

// What one look at a lock file saw.
struct LockSeen {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  std::string content;  // empty when unreadable, not UTF-8 or not a regular file

  bool same_file(const LockSeen& o) const {
    return exists && o.exists && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && content == o.content;
  }
};

LockSeen look_at(const fs::path& path) {
  LockSeen seen;
  struct stat st {};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd) {
    if (::fstat(fd.get(), &st) != 0) return seen;
    if (S_ISREG(st.st_mode)) {
      std::string text;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          text.clear();
          break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kLockReadCap) {
          text.clear();
          break;
        }
      }
      if (is_valid_utf8(text)) seen.content = std::move(text);
    }
  } else if (::lstat(path.c_str(), &st) != 0) {
    return seen;
  }
  seen.exists = true;
  seen.dev = st.st_dev;
  seen.ino = st.st_ino;
  seen.mtime = st.st_mtim;
  return seen;
}

bool is_stale(const LockSeen& seen) {
  if (!seen.exists) return false;  // vanished: age undetermined
  if (owner_provably_gone(seen.content)) return true;
  const __int128 age = nanos_between(seen.mtime, realtime_now());
  if (age < 0) return false;  // written in the future: age undetermined
  if (age <= static_cast<__int128>(kRuntimeLockStaleSeconds) * 1'000'000'000) return false;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> identity;
  if (auto v = find_field(seen.content, "pid=")) pid = parse_u32(*v);
  if (auto v = find_field(seen.content, "processIdentity=")) identity = parse_u64(*v);
  return !owner_alive(pid, identity);
}

void unlink_if_same(const fs::path& path, dev_t dev, ino_t ino) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
}

// Breaking a stale lock: the file is first renamed aside under a unique name,
// so what is checked and deleted afterwards is one file no one else can reach
// by the lock path. When the file moved aside is not the one judged stale
// (another waiter broke that one first and a new holder created this one), it
// goes back to the lock path only if that path is still free; if a third
// waiter took the path in between, the moved file is dropped: its holder's
// release checks the inode and leaves the newer lock alone.
void break_stale(const fs::path& lock, const LockSeen& judged) {
  const fs::path aside = fs::path(lock).concat(".stale-" + random_uuid_simple());
  if (::rename(lock.c_str(), aside.c_str()) != 0) return;
  if (look_at(aside).same_file(judged)) {
    ::unlink(aside.c_str());
    return;
  }
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EINVAL || errno == ENOSYS) {
    // No RENAME_NOREPLACE on this file system: a hard link refuses an existing target too.
    if (::link(aside.c_str(), lock.c_str()) == 0) {
      ::unlink(aside.c_str());
      return;
    }
  }
  ::unlink(aside.c_str());
}

}  // namespace

RuntimeAreaLock::RuntimeAreaLock(RuntimeAreaLock&& o) noexcept
    : path_(std::exchange(o.path_, {})), dev_(o.dev_), ino_(o.ino_) {}

RuntimeAreaLock& RuntimeAreaLock::operator=(RuntimeAreaLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::exchange(o.path_, {});
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

void RuntimeAreaLock::release() {
  if (path_.empty()) return;
  unlink_if_same(path_, dev_, ino_);
  path_.clear();
}

Result<RuntimeAreaLock> lock_runtime_area(std::string_view name) {
  auto root = resolve_runtime_root();
  if (!root) return fail(root.error());
  const fs::path lock = *root / fmt::format(".{}.lock", name);

  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto identity = process::process_identity(pid);
  if (!identity) return fail("Could not establish the Buildloft runtime lock identity");
  const std::string content = fmt::format("pid={}\nprocessIdentity={}\n", pid, *identity);

  for (int attempt = 0; attempt < kRuntimeLockAttempts; ++attempt) {
    UniqueFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) {
        const std::string err = last_os_error();
        fd.reset();
        ::unlink(lock.c_str());
        return fail("Could not record Buildloft runtime lock: " + err);
      }
      // A lock that could not be recorded is removed at once rather than
      // left to block every waiter until it turns stale.
      if (auto w = write_all(fd.get(), content); !w) {
        fd.reset();
        unlink_if_same(lock, st.st_dev, st.st_ino);
        return fail("Could not record Buildloft runtime lock: " + w.error());
      }
      if (::fsync(fd.get()) != 0) {
        const std::string err = last_os_error();
        fd.reset();
        unlink_if_same(lock, st.st_dev, st.st_ino);
        return fail("Could not persist Buildloft runtime lock: " + err);
      }
      if (auto c = fd.close(); !c) {
        unlink_if_same(lock, st.st_dev, st.st_ino);
        return fail("Could not persist Buildloft runtime lock: " + c.error());
      }
      return RuntimeAreaLock(lock, st.st_dev, st.st_ino);
    }
    if (errno != EEXIST) return fail("Could not lock Buildloft runtime area: " + last_os_error());

    const LockSeen seen = look_at(lock);
    if (is_stale(seen)) {
      break_stale(lock, seen);
      continue;
    }
    std::this_thread::sleep_for(kRuntimeLockRetryDelay);
  }
  return fail("Buildloft runtime area is busy");
}

}  // namespace buildloft
