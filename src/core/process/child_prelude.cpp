/*
 * Sets up signals and descriptors for a process: blocks signals, restores default handlers, closes
 * descriptors outside a keep list, and clears the signal mask. Signals that arrive while blocked
 * are delivered on unblocking, so handlers must be reset before that if the old ones are not to
 * run. Closing tries close_range, then /proc/self/fd, then a plain loop over numbers.
 */
#include "core/process/child_prelude.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace buildloft::process {

namespace {

constexpr long kCloseLoopCap = 1 << 20;

bool kept(int fd, const int* keep, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (keep[i] == fd) return true;
  return false;
}

// Mirrors the record getdents64 writes, so field order and widths must stay as they are.
struct LinuxDirent {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Closes what /proc/self/fd lists; false when it cannot be read.
bool close_listed(const int* keep, std::size_t count) {
  const int dir = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return false;
  alignas(LinuxDirent) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n < 0) {
      ::close(dir);
      return false;
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const LinuxDirent*>(entries + at);
      at += e->d_reclen;
      long fd = 0;
      bool number = e->d_name[0] != '\0';
      for (const char* c = e->d_name; *c != '\0' && number; ++c) {
        // Stops at names such as "." and keeps the number within int: at most 214748363 * 10 + 9.
        number = *c >= '0' && *c <= '9' && fd < INT_MAX / 10;
        fd = fd * 10 + (*c - '0');
      }
      // The listing's own descriptor is still being read, so it is closed after the loop.
      if (number && fd != dir && !kept(static_cast<int>(fd), keep, count)) ::close(static_cast<int>(fd));
    }
  }
  ::close(dir);
  return true;
}

}  // namespace

void block_all_signals(sigset_t& old) {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
}

void reset_signal_handlers() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
}

void close_other_descriptors(const int* keep, std::size_t count) {
  // The gaps between the kept numbers, lowest first.
  bool refused = false;
  unsigned first = 0;
  for (;;) {
    unsigned next = UINT_MAX;
    // Finds the lowest kept number from first on, so keep may be unsorted and negative entries are
    // ignored. Keeping {5, 3} closes 0 to 2, then 4, then 6 and up.
    for (std::size_t i = 0; i < count; ++i)
      if (keep[i] >= 0 && static_cast<unsigned>(keep[i]) >= first && static_cast<unsigned>(keep[i]) < next)
        next = static_cast<unsigned>(keep[i]);
    if (next > first && ::syscall(SYS_close_range, first, next == UINT_MAX ? ~0U : next - 1, 0) != 0) {
      refused = true;
      break;
    }
    if (next == UINT_MAX) return;
    first = next + 1;
  }
  // The fallbacks start over from the whole range; closing a number twice does no harm here.
  if (refused && close_listed(keep, count)) return;
  rlimit lim{};
  long max = 65536;
  if (::syscall(SYS_getrlimit, RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    max = static_cast<long>(lim.rlim_cur < static_cast<rlim_t>(kCloseLoopCap) ? lim.rlim_cur : kCloseLoopCap);
  for (long fd = 0; fd < max; ++fd)
    if (!kept(static_cast<int>(fd), keep, count)) ::close(static_cast<int>(fd));
}

void unblock_all_signals() {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace buildloft::process
