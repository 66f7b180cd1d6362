#pragma once
// Process descriptors: a handle on one process that a reused pid cannot fool.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace buildloft::process {

// Through syscall(2): glibc 2.36 declares its wrappers without C linkage for C++.
// -1 with errno on failure.
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace buildloft::process
