#pragma once
// Forked children for tests that need another process.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/fd.hpp"

namespace buildloft::testing {

// The pid of a child that has exited and been reaped.
inline std::uint32_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

// Runs `body` in a forked child and returns the text it produced.
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    (void)write_all(fds[1], body());
    ::_exit(0);
  }
  ::close(fds[1]);
  auto text = read_all(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text ? *text : text.error();
}

}  // namespace buildloft::testing
