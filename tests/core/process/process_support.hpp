#pragma once
// Children for the process tests: marked sleepers (grandchildren that write
// their pid to a file, then sleep) and gated children.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/process/identity.hpp"
#include "core/process/proc.hpp"
#include "support/files.hpp"

namespace buildloft::testing {

// A command that writes the pid of the shell running it to the file named by
// $<var>, atomically, then sleeps.
inline std::string marked_sleeper(std::string_view var = "M") {
  return fmt::format(R"(sh -c 'echo $$ > "{0}.tmp" && mv "{0}.tmp" "{0}"; exec sleep 1000')", fmt::format("${}", var));
}
// Waits in the shell until $M is written.
constexpr const char* kAwaitMarker = R"(while [ ! -s "$M" ]; do sleep 0.01; done)";

inline std::optional<std::uint32_t> marker_pid(const std::filesystem::path& marker) {
  const std::string text = read_bytes(marker);
  if (text.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(text));
}

// The marker's pid once it is written (bounded wait).
inline std::optional<std::uint32_t> await_marker(const std::filesystem::path& marker) {
  for (int i = 0; i < 2000; ++i) {
    if (auto pid = marker_pid(marker)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Whether the process ended (bounded wait).
inline bool wait_until_gone(std::uint32_t pid) {
  for (int i = 0; i < 6000 && process::process_is_running(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process::process_is_running(pid);
}

// The live processes whose environment holds `entry` ("NAME=value")
// exactly: a run's own processes, whatever namespace numbers them.
inline std::vector<pid_t> live_with_environment(std::string_view entry) {
  std::vector<pid_t> out;
  auto table = process::list_processes();
  if (!table) return out;
  for (const auto& p : *table) {
    if (p.gone()) continue;
    const auto env = process::read_proc_file(p.pid, "environ", 1 << 20);
    if (!env) continue;
    std::string_view rest = *env;
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      if (rest.substr(0, end) == entry) {
        out.push_back(p.pid);
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return out;
}

// Whether no live process holds `entry` in its environment within `limit`.
inline bool none_with_environment_within(std::string_view entry, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!live_with_environment(entry).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A forked child that waits until released, then exits 0; it is left as a
// zombie (exited, not reaped) until reaped.
class GatedChild {
 public:
  GatedChild() {
    int gate[2];
    if (::pipe(gate) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);
      ::_exit(0);
    }
    ::close(gate[0]);
    gate_ = gate[1];
  }
  GatedChild(const GatedChild&) = delete;
  GatedChild& operator=(const GatedChild&) = delete;
  ~GatedChild() {
    release();
    reap();
  }

  // Lets it exit and waits until it has, without reaping it.
  bool exit_unreaped() {
    release();
    siginfo_t info{};
    return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
  }
  void reap() {
    if (pid > 0 && !reaped_) ::waitpid(pid, nullptr, 0);
    reaped_ = true;
  }

  pid_t pid = -1;

 private:
  void release() {
    if (gate_ >= 0) ::close(gate_);
    gate_ = -1;
  }
  int gate_ = -1;
  bool reaped_ = false;
};

}  // namespace buildloft::testing
