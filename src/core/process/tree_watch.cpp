#include "core/process/tree_watch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "core/process/proc.hpp"

namespace buildloft::process {

namespace {

constexpr int kWatcherKillPasses = 50;

struct WatcherDirent {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// "/proc/<pid>/stat" into `out` (room for 32 bytes), without allocating.
void watcher_stat_path(pid_t pid, char* out) {
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); v > 0 || n == 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  const std::string_view head = "/proc/";
  std::size_t at = 0;
  for (char c : head) out[at++] = c;
  while (n > 0) out[at++] = digits[--n];
  for (char c : std::string_view("/stat")) out[at++] = c;
  out[at] = '\0';
}

// One pass over the process table: SIGKILL to every live process of the
// leader's group or session. Whether one was found. Only system calls and
// allocation-free parsing: this runs in the forked watcher.
bool watcher_kill_members(pid_t leader) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  bool found = false;
  alignas(WatcherDirent) char entries[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const WatcherDirent*>(entries + at);
      at += e->d_reclen;
      pid_t pid = 0;
      bool number = e->d_name[0] != '\0';
      for (const char* c = e->d_name; *c != '\0' && number; ++c) {
        number = *c >= '0' && *c <= '9';
        pid = pid * 10 + (*c - '0');
      }
      if (!number || pid <= 1) continue;
      char path[32];
      watcher_stat_path(pid, path);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[1024];
      const ssize_t got = ::read(fd, text, sizeof text);
      ::close(fd);
      if (got <= 0) continue;
      const auto st = parse_stat(pid, std::string_view(text, static_cast<std::size_t>(got)));
      if (!st || st->gone() || (st->pgrp != leader && st->session != leader)) continue;
      ::kill(pid, SIGKILL);
      found = true;
    }
  }
  ::close(proc);
  return found;
}

[[noreturn]] void watch(int socket, pid_t leader) {
  ::setsid();
  // Only this end stays open: no other watcher's or pipe's end is held here.
  if (socket > 0) ::syscall(SYS_close_range, 0, socket - 1, 0);
  ::syscall(SYS_close_range, socket + 1, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  char byte = 0;
  ssize_t n;
  while ((n = ::read(socket, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1) ::_exit(0);  // released
  // The application is gone.
  ::kill(-leader, SIGKILL);
  for (int pass = 0; pass < kWatcherKillPasses && watcher_kill_members(leader); ++pass) {
  }
  ::_exit(0);
}

}  // namespace

std::expected<TreeWatch, int> TreeWatch::start(pid_t leader) {
  if (leader <= 1) return std::unexpected(EINVAL);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // No handler of this process runs in the watcher before it resets them;
  // without the fork handlers of the libraries: it only calls the kernel.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::_Fork();
  if (pid == 0) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    watch(theirs.get(), leader);
  }
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(error);
  TreeWatch w;
  w.pid_ = pid;
  w.socket_ = std::move(ours);
  return w;
}

TreeWatch::TreeWatch(TreeWatch&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), socket_(std::move(other.socket_)) {}

TreeWatch& TreeWatch::operator=(TreeWatch&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    socket_ = std::move(other.socket_);
  }
  return *this;
}

void TreeWatch::release() {
  if (pid_ == 0) return;
  const char byte = 'r';
  while (::send(socket_.get(), &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  socket_.reset();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

}  // namespace buildloft::process
