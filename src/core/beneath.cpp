/*
 * Wraps the raw openat2 system call with a bounded retry, adding the caller's resolve flags to the
 * fixed ones.
 */
#include "core/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace buildloft {

int open_beneath(int dir, const std::string& rel, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  const char* p = rel.empty() ? "." : rel.c_str();
  long fd = -1;
  // EAGAIN: a rename raced the lookup.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The size tells the kernel which layout of open_how is passed. After 16 interrupted tries the
    // caller gets -1 with the last errno.
    fd = ::syscall(SYS_openat2, dir, p, &how, sizeof how);
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return static_cast<int>(fd);
}

}  // namespace buildloft
