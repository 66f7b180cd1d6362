// The helpers the runtime area's parts share.
#include "core/runtime_area.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "core/fd.hpp"
#include "core/process/identity.hpp"

namespace buildloft {

namespace runtime_detail {

namespace {
// Accepts decimal digits after at most one '+'. Empty text, a lone '+', spaces, a minus sign and
// values too large for T give nothing.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying, so the value never wraps. For 32 bits, 429496729 followed by 5
    // passes (4294967290 / 10 = 429496729), while a following 6 lowers the bound to 429496728 and
    // is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}
}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

// `key` is matched as a plain prefix, so it must carry its own "=". The first matching line wins,
// and its value may be empty. The result points into `content` and must not outlive it.
std::optional<std::string_view> find_field(std::string_view content, std::string_view key) {
  while (!content.empty()) {
    const auto end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// 128 bits hold any 64-bit count of seconds in nanoseconds. The result is negative when `now` lies
// before `then`.
__int128 nanos_between(const struct timespec& then, const struct timespec& now) {
  const auto ns = [](const struct timespec& t) {
    return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return ns(now) - ns(then);
}

struct timespec realtime_now() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// The identity tells the recorded process from a later one with the same pid: a readable but
// different identity means not alive, though the pid runs. With no recorded or readable identity,
// a running pid is enough.
bool owner_alive(std::optional<std::uint32_t> pid, std::optional<std::uint64_t> identity) {
  if (!pid) return false;
  if (identity) {
    if (auto current = process::process_identity(*pid)) return *current == *identity;
  }
  return process::process_is_running(*pid);
}

bool owner_provably_gone(std::string_view record) {
  // Whole lines only: a record still being written proves nothing.
  const auto last = record.rfind('\n');
  if (last == std::string_view::npos) return false;
  // "pid=12\nprocessIdentity=9" is cut to its first line, so a half-written identity is never
  // compared and the answer is false.
  record = record.substr(0, last + 1);
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> identity;
  if (auto v = find_field(record, "pid=")) pid = parse_u32(*v);
  if (auto v = find_field(record, "processIdentity=")) identity = parse_u64(*v);
  return pid && identity && process::identity_provably_gone(*pid, *identity);
}

// Compares whole parts, so "/a/bc" is not within "/a/b", while a folder is within itself. Dropping
// empty parts makes a trailing slash irrelevant. Nothing is looked up on disk: links are not
// resolved and ".." is a part like any other.
bool path_within(const std::filesystem::path& candidate, const std::filesystem::path& folder) {
  std::vector<std::string> c, f;
  for (const auto& part : candidate)
    if (!part.empty() && part != ".") c.push_back(part.string());
  for (const auto& part : folder)
    if (!part.empty() && part != ".") f.push_back(part.string());
  if (f.size() > c.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (c[i] != f[i]) return false;
  return true;
}

// The flag in the error is true when the folder could not be opened for listing and false when
// reading it broke off; in the latter case the entries read so far are dropped.
std::expected<std::vector<DirEntry>, ListError> list_entries(int dirfd) {
  // A duplicate, so closing the stream leaves `dirfd` open.
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(ListError{errno, true});
  // On success the stream owns `copy` and closedir closes it; on failure it is closed by hand. The
  // duplicate shares its read position with `dirfd`, so without the rewind a second listing would
  // start where the first ended.
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(ListError{err, true});
  }
  ::rewinddir(dir);
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.push_back({std::string(n), e->d_type});
  }
  ::closedir(dir);
  if (err) return std::unexpected(ListError{err, false});
  return entries;
}

// ---- Tree removal -------------------------------------------------------------
//
// Every step is relative to a folder descriptor opened with O_NOFOLLOW, so a
// link planted anywhere in the tree is unlinked as a link and never entered.
// The walk keeps a stack of frames instead of recursing; only the deepest
// kOpenBudget frames keep their descriptor, a shallower one is reopened
// through ".." of the folder just emptied (checked by device and inode), or
// else from the base again.

namespace {

constexpr std::size_t kOpenBudget = 32;
// Counts the first pass too: a folder that keeps gaining entries is emptied at most eight times,
// then the removal fails.
constexpr int kRemovePasses = 8;

// One folder on the path being removed. `name` is relative to the frame below it on the stack,
// `subdirs` holds what is still to be entered, and dev and ino outlast the descriptor so that a
// reopened folder can be checked.
struct Frame {
  std::string name;
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subdirs;
  int passes = 0;
};

// Returns a descriptor, or the negated error number. When the modes cannot be changed, errno is
// set back so the caller sees the original refusal.
int open_folder_nofollow(int dirfd, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirfd, name.c_str(), kFlags);
  if (fd < 0 && errno == EACCES) {
    // A folder a child made unreadable is still ours: give it its modes back.
    if (::fchmodat(dirfd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) == 0) fd = ::openat(dirfd, name.c_str(), kFlags);
    else errno = EACCES;
  }
  return fd < 0 ? -errno : fd;
}

// EISDIR means the name is a folder by now, so it is queued for the walk. Unlinking needs write
// permission on the containing folder, not on the file, hence the mode change on `dirfd` before
// the one retry.
int unlink_entry(int dirfd, const std::string& name, Frame& frame) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno == EISDIR) {
    frame.subdirs.push_back(name);
    return 0;
  }
  if ((errno == EACCES || errno == EPERM) && ::fchmod(dirfd, 0700) == 0) {
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  }
  return errno;
}

// Unlinks every non-folder of the frame's folder and notes its subfolders.
int clear_files(Frame& frame) {
  // The listing is complete before anything is unlinked, so removals cannot disturb the reading.
  auto entries = list_entries(frame.fd.get());
  if (!entries) return entries.error().error;
  for (auto& [name, type] : *entries) {
    // Some file systems do not report types. The walk only needs folder or not, so DT_REG here
    // stands for everything else.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(frame.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      frame.subdirs.push_back(std::move(name));
    } else if (int e = unlink_entry(frame.fd.get(), name, frame)) {
      return e;
    }
  }
  return 0;
}

int fill_identity(Frame& frame) {
  struct stat st {};
  if (::fstat(frame.fd.get(), &st) != 0) return errno;
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  return 0;
}

bool same_folder(int fd, const Frame& frame) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == frame.dev && st.st_ino == frame.ino;
}

// Gives stack.back() a descriptor again; `emptied` is its child, still open.
int reopen_parent(std::vector<Frame>& stack, const Frame& emptied, int base) {
  Frame& parent = stack.back();
  if (parent.fd) return 0;
  // ".." leads to wherever the emptied folder hangs now, so the result counts only if device and
  // inode match the recorded parent.
  UniqueFd up(::openat(emptied.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up && same_folder(up.get(), parent)) {
    parent.fd = std::move(up);
    return 0;
  }
  // Moved meanwhile: walk down from the base by name, checking every folder.
  UniqueFd cur;
  int at = base;
  for (Frame& f : stack) {
    // The next folder is opened before reset() closes the one it is relative to, so the descent
    // holds few descriptors however deep it goes.
    const int fd = open_folder_nofollow(at, f.name);
    if (fd < 0) return -fd;
    cur.reset(fd);
    // Another folder now bears this name; the removal stops rather than empty it.
    if (!same_folder(cur.get(), f)) return ESTALE;
    at = cur.get();
  }
  parent.fd = std::move(cur);
  return 0;
}

}  // namespace

// Returns 0 when the name is gone, even if it never existed, else an error number. A failure can
// leave the tree partly removed.
int remove_tree_at(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) ? 0 : errno;

  std::vector<Frame> stack;
  // Opens a folder, clears its files and pushes it. It also returns 0 without pushing when the
  // child vanished or was unlinked as a file or link, and the loop just goes on.
  const auto enter = [&stack](int parent_fd, std::string child, int passes) -> int {
    const int fd = open_folder_nofollow(parent_fd, child);
    if (fd < 0) {
      if (-fd == ENOENT) return 0;
      if (-fd == ENOTDIR || -fd == ELOOP)  // replaced by a file or a link meanwhile
        return (::unlinkat(parent_fd, child.c_str(), 0) == 0 || errno == ENOENT) ? 0 : errno;
      return -fd;
    }
    Frame f;
    f.name = std::move(child);
    f.fd.reset(fd);
    f.passes = passes;
    if (int e = fill_identity(f)) return e;
    if (int e = clear_files(f)) return e;
    stack.push_back(std::move(f));
    // With 33 frames the index is 33 - 1 - 32 = 0, so the outermost one gives up its descriptor;
    // each deeper push closes the next.
    if (stack.size() > kOpenBudget) stack[stack.size() - 1 - kOpenBudget].fd.reset();
    return 0;
  };

  if (int e = enter(dirfd, name, 0)) return e;
  while (!stack.empty()) {
    if (!stack.back().subdirs.empty()) {
      std::string child = std::move(stack.back().subdirs.back());
      stack.back().subdirs.pop_back();
      // The top frame holds a descriptor here: enter() pushes it open, and reopen_parent restores
      // it after a child is popped.
      const int parent_fd = stack.back().fd.get();
      if (int e = enter(parent_fd, std::move(child), 0)) return e;
      continue;
    }
    Frame done = std::move(stack.back());
    stack.pop_back();
    int parent_fd = dirfd;
    if (!stack.empty()) {
      // Must run while `done` is still open, because the way up starts from its descriptor.
      if (int e = reopen_parent(stack, done, dirfd)) return e;
      parent_fd = stack.back().fd.get();
    }
    done.fd.reset();
    if (::unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
    int err = errno;
    // Removing a folder needs write permission on its parent, so the parent gets its modes back
    // before one more try.
    if ((err == EACCES || err == EPERM) && ::fchmod(parent_fd, 0700) == 0) {
      if (::unlinkat(parent_fd, done.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      err = errno;
    }
    if ((err == ENOTEMPTY || err == EEXIST) && done.passes + 1 < kRemovePasses) {
      // Something was added while the folder was being emptied: go again.
      if (int e = enter(parent_fd, std::move(done.name), done.passes + 1)) return e;
      continue;
    }
    return err;
  }
  return 0;
}

}  // namespace runtime_detail

}  // namespace buildloft
