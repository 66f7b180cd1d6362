#include "core/process/tree.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/process/identity.hpp"
#include "core/process/proc.hpp"
#include "core/process/process_support.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;
using namespace std::chrono_literals;

namespace {

// Runs `script` with `shell` as the leader of a new session; `env` entries are "NAME=value".
pid_t start_session(const std::string& script, std::vector<std::string> env, const char* shell = "/bin/sh") {
  env.insert(env.begin(), "PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execle(shell, shell, "-c", script.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Whether SIGKILL waits to be delivered to the process (its /proc status masks).
bool kill_pending(std::uint32_t pid) {
  const auto status = process::read_proc_file(static_cast<pid_t>(pid), "status", 1 << 16).value_or("");
  for (const char* key : {"\nSigPnd:", "\nShdPnd:"}) {
    const auto at = status.find(key);
    if (at == std::string::npos) continue;
    const std::uint64_t mask = std::stoull(status.substr(at + std::strlen(key)), nullptr, 16);
    if (mask & (std::uint64_t{1} << (SIGKILL - 1))) return true;
  }
  return false;
}

}  // namespace

TEST(ProcessTree, KillProcessTreeOfAnOwnChild) {
  const fs::path marker = scratch_folder("process") / "pid";
  const pid_t pid = start_session(marked_sleeper() + " & wait", {"M=" + marker.string()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(await_marker(marker));
  process::kill_process_tree(static_cast<std::uint32_t>(pid));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(process::process_is_running(marker_pid(marker).value()));
}

// A terminal's kill ends its session and spares a process that left it, even
// while its parent is still in the session; the supervised kill ends every
// descendant.
TEST(ProcessTree, EachKillKeepsItsReach) {
  struct Case {
    const char* name;
    std::function<void(pid_t)> kill;
    bool spares_new_session;
  };
  const Case cases[] = {
      {"hang up the session", [](pid_t pid) { process::hang_up_session(pid); }, true},
      {"stop and kill the tree", [](pid_t pid) { process::stop_and_kill_tree(pid, -1, {}); }, false},
  };
  // The job runs in a process group of its own, and its child in a session of its own.
  const std::string job = R"(setsid sh -c "$LEAVER" & echo $$ > "$A.tmp" && mv "$A.tmp" "$A"; wait)";
  const std::string leaver = R"(echo $$ > "$B.tmp" && mv "$B.tmp" "$B"; exec sleep 1000)";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch_folder("process", std::to_string(n++));
    const fs::path job_marker = folder / "job", leaver_marker = folder / "leaver";
    const pid_t pid = start_session(R"(set -m; sh -c "$JOB" & wait)",
                                    {"JOB=" + job, "LEAVER=" + leaver, "A=" + job_marker.string(),
                                     "B=" + leaver_marker.string()},
                                    "/bin/bash");
    ASSERT_GT(pid, 0);
    const auto member = await_marker(job_marker), left = await_marker(leaver_marker);
    ASSERT_TRUE(member && left);

    c.kill(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(wait_until_gone(*member));
    // A killed process may take a moment to go, but has its SIGKILL pending till then.
    if (c.spares_new_session) {
      EXPECT_TRUE(process::process_is_running(*left));
      EXPECT_FALSE(kill_pending(*left));
    } else {
      EXPECT_TRUE(wait_until_gone(*left));
    }
    ::kill(static_cast<pid_t>(*left), SIGKILL);
  }
}
