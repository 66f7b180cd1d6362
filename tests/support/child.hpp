#pragma once
// Forked children for tests that need another process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>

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

// `rounds` times: a forked child calls `save` over and over, and is killed
// with SIGKILL once `started` holds and a random moment of up to
// `max_delay` more has passed. False when a child could not be made or
// ended on its own.
inline bool kill_while_saving(int rounds, const std::function<void()>& save, const std::function<bool()>& started,
                              std::chrono::microseconds max_delay = std::chrono::microseconds(20'000)) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0)
      for (;;) save();
    while (!started()) {
      if (::waitpid(child, nullptr, WNOHANG) == child) return false;
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, max_delay.count())(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return true;
}

}  // namespace buildloft::testing
