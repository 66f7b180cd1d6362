/*
 * Sends commands through the command table and judges the outcome by the events the sessions
 * append to shell.events. Session threads write that list while a test reads it, so the readers
 * hold shell.mutex and pick out one session by its id. The waits call those readers again until a
 * condition holds or time runs out. The destructor ends what still runs, so a test may return with
 * live programs.
 */
#pragma once
// An application with the terminal commands, and waits on the events its
// fake shell records.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/process/proc.hpp"
#include "pty/pty.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"

namespace buildloft::testing {

inline std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  // Skipping names with a leading dot drops "." and "..". A folder that cannot be opened counts as
  // 0. For /proc/self/fd the count includes the descriptor opendir holds, so compare it only with
  // another count taken here.
  if (DIR* d = ::opendir(folder)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The process is gone or only waits to be reaped.
inline bool process_ended(pid_t pid) {
  auto p = process::read_stat(pid);
  return !p || p->gone();
}

struct PtyApp : TestApp {
  PtyApp() { pty::register_pty_commands(table, modules.pty_sessions); }
  ~PtyApp() { pty::kill_all_pty_sessions(modules.pty_sessions); }

  // Starts /bin/sh -c script; the session id.
  std::string sh(const std::string& script, json more = json::object()) {
    json options = {{"shell", "/bin/sh"}, {"args", {"-c", script}}, {"cols", 80}, {"rows", 24}};
    // Replaces whole values: an "args" in `more` discards the -c script above, so the caller must
    // repeat it.
    for (auto& [k, v] : more.items()) options[k] = v;
    auto id = call("pty_spawn", {{"options", options}});
    EXPECT_TRUE(id && id->is_string()) << show(id);
    return id && id->is_string() ? id->get<std::string>() : std::string("<no session>");
  }

  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(shell.mutex);
    return shell.events;
  }
  // Everything the session printed so far.
  std::string output(const std::string& id) {
    std::string out;
    std::lock_guard lock(shell.mutex);
    for (const auto& [e, p] : shell.events)
      if (e == "pty-output" && p.value("id", "") == id) out += p["data"].get<std::string>();
    return out;
  }
  std::vector<json> exits(const std::string& id) {
    std::vector<json> out;
    std::lock_guard lock(shell.mutex);
    for (const auto& [e, p] : shell.events)
      if (e == "pty-exit" && p.value("id", "") == id) out.push_back(p);
    return out;
  }
  // Drops the session's output recorded so far (floods).
  void forget_output(const std::string& id) {
    std::lock_guard lock(shell.mutex);
    std::erase_if(shell.events, [&](const auto& ev) { return ev.first == "pty-output" && ev.second.value("id", "") == id; });
  }
  bool in_table(const std::string& id) {
    std::lock_guard lock(modules.pty_sessions->mutex);
    return modules.pty_sessions->sessions.contains(id);
  }

  // Waits (bounded) until `ready` holds.
  static bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      // The deadline is looked at only after a failed check, so `ready` runs at least once, even
      // with a limit of zero.
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool wait_output(const std::string& id, const std::string& text) {
    return wait_until([&] { return output(id).find(text) != std::string::npos; });
  }
  // The one "pty-exit" of the session.
  std::optional<json> wait_exit(const std::string& id) {
    // front() below relies on this wait having seen a non-empty list.
    if (!wait_until([&] { return !exits(id).empty(); })) return std::nullopt;
    return exits(id).front();
  }
};

}  // namespace buildloft::testing
