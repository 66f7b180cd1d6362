// The run guard: a supervised run's whole tree, sessions of its own
// included, ends with the run and with the program, however either ends.
// Every process of a case's tree carries its own $M, and only those count.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/process/environment.hpp"
#include "core/process/proc.hpp"
#include "core/process/process_support.hpp"
#include "core/process/spawn.hpp"
#include "core/process/supervise.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::process;
using namespace buildloft::testing;
using namespace std::chrono_literals;
using ::testing::IsEmpty;

namespace {

constexpr auto kTreeEndLimit = 5s;

struct Escape {
  const char* name;
  std::string script;  // starts a marked sleeper that escapes as named, then waits for its mark
};

// The ways a tree leaves its leader: each ends with the marked sleeper running.
std::vector<Escape> escapes() {
  const std::string sleeper = marked_sleeper();
  const std::string await = std::string("\n") + kAwaitMarker;
  std::vector<Escape> out = {
      {"plain child", sleeper + " >/dev/null 2>&1 &" + await},
      {"setsid child", "setsid " + sleeper + " >/dev/null 2>&1 &" + await},
      {"double-fork daemon", "(setsid " + sleeper + " >/dev/null 2>&1 &)" + await},
  };
  if (::access("/usr/bin/node", X_OK) == 0)
    out.push_back({"node detached",
                   R"(S='echo $$ > "$M.tmp" && mv "$M.tmp" "$M"; exec sleep 1000' node -e 'require("child_process").spawn("sh", ["-c", process.env.S], {detached: true, stdio: "ignore"}).unref()')" +
                       await});
  return out;
}

ProcessCommand marked_script(std::string script, const fs::path& marker) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.environment = {{"M", marker.string()}};
  return c;
}

class GuardTest : public ::testing::Test {
 protected:
  ScratchRuntimeRoot root{"guard"};
  fs::path files = scratch_folder("guard_files");
  int n = 0;
  fs::path next_marker() { return files / fmt::format("mark-{}", n++); }
};

TEST_F(GuardTest, IsInstalledBesideTheProgram) {
  ASSERT_TRUE(run_guard_program());
  EXPECT_EQ(fs::path(*run_guard_program()).filename(), "buildloft-guard");
}

// Refuses the system call `nr` with EPERM for the calling thread and what it
// starts (x86-64).
bool refuse_syscall(long nr) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

bool refuse_close_range() {
  return refuse_syscall(SYS_close_range) && ::syscall(SYS_close_range, 1000, 1001, 0) != 0 && errno == EPERM;
}

// Ways the run ends × ways the tree escapes: nothing of it is left when the call returns.
void run_end_table(const std::function<fs::path()>& next_marker) {
  enum class End { Pass, Fail, Timeout, Cancel };
  const std::pair<End, const char*> ends[] = {
      {End::Pass, "pass"}, {End::Fail, "fail"}, {End::Timeout, "timeout"}, {End::Cancel, "cancel"}};
  for (const auto& escape : escapes()) {
    for (const auto& [end, end_name] : ends) {
      SCOPED_TRACE(fmt::format("{}, {}", escape.name, end_name));
      const fs::path marker = next_marker();
      std::string script = escape.script;
      script += end == End::Pass ? "; echo passed" : end == End::Fail ? "; echo failed; exit 3" : "; exec sleep 1000";
      const auto limit = end == End::Timeout ? std::chrono::seconds(1) : std::chrono::seconds(120);
      auto running = std::async(std::launch::async, [&] { return run_monitored_process(marked_script(script, marker), limit); });
      if (end == End::Cancel) {
        ASSERT_TRUE(await_marker(marker));
        while (running.wait_for(50ms) != std::future_status::ready) kill_all_supervised_processes();
      }
      auto r = running.get();
      switch (end) {
        case End::Pass:
          ASSERT_TRUE(r) << r.error();
          EXPECT_TRUE(r->success);
          EXPECT_EQ(r->output, "passed\n");
          break;
        case End::Fail:
          ASSERT_TRUE(r) << r.error();
          EXPECT_FALSE(r->success);
          EXPECT_EQ(r->output, "failed\n");
          break;
        case End::Timeout:
          ASSERT_FALSE(r);
          EXPECT_THAT(r.error(), ::testing::StartsWith("Timed out after 1s"));
          break;
        case End::Cancel:
          ASSERT_TRUE(r) << r.error();
          EXPECT_FALSE(r->success);
          break;
      }
      ASSERT_TRUE(marker_pid(marker));
      EXPECT_THAT(live_with_environment("M=" + marker.string()), IsEmpty());
    }
  }
}

TEST_F(GuardTest, TheTreeEndsWithTheRun) {
  run_end_table([this] { return next_marker(); });
}

// Where no namespace can be had, the guard as the tree's subreaper ends it too.
TEST_F(GuardTest, WithoutANamespaceTheTreeEndsWithTheRun) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  std::thread([this] {
    ASSERT_TRUE(refuse_syscall(SYS_unshare));
    ASSERT_NE(::unshare(CLONE_NEWPID), 0);
    run_end_table([this] { return next_marker(); });
  }).join();
}

// The helpers of `host` that a kill of the program's processes takes with
// it: the processes below it that run the guard or the host's own executable.
std::vector<pid_t> guards_below(pid_t host) {
  std::vector<pid_t> out, pending{host};
  const std::string own = executable_name(host);
  auto table = list_processes();
  if (!table) return out;
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (const auto& p : *table) {
      if (p.ppid != parent || p.gone()) continue;
      const std::string name = executable_name(p.pid);
      if (name != "buildloft-guard" && name != own) continue;
      out.push_back(p.pid);
      pending.push_back(p.pid);
    }
  }
  return out;
}

// Ways the program ends while a run lasts × ways the tree escapes: nothing
// of the tree is left soon after, with no restart.
enum class ProgramEnd { Normal, KillProgram, KillAll, KillGuardFirst };

fs::path beside_tests(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

void program_end_table(const std::function<fs::path()>& next_marker, const std::vector<ProgramEnd>& wanted,
                       const fs::path& host_program = beside_tests("supervise-host")) {
  using End = ProgramEnd;
  const std::pair<End, const char*> ends[] = {{End::Normal, "the program ends normally"},
                                              {End::KillProgram, "SIGKILL to the program"},
                                              {End::KillAll, "SIGKILL to the program and its guards together"},
                                              {End::KillGuardFirst, "SIGKILL to the guard first"}};
  for (const auto& escape : escapes()) {
    for (const auto& [end, end_name] : ends) {
      if (std::find(wanted.begin(), wanted.end(), end) == wanted.end()) continue;
      SCOPED_TRACE(fmt::format("{}, {}", escape.name, end_name));
      const fs::path marker = next_marker();
      auto input = make_pipe();
      ASSERT_TRUE(input);
      // $M for the run's shell and what it starts, not for the program.
      const std::string script = fmt::format("export M='{}'\n{}\nexec sleep 1000", marker.string(), escape.script);
      auto host = spawn_process({.path = host_program.string(),
                                 .argv = {"supervise-host", script},
                                 .env = inherited_environment(),
                                 .stdin_fd = (*input)[0].get()});
      ASSERT_TRUE(host) << host.error();
      (*input)[0].reset();
      const bool started = await_marker(marker).has_value();
      const std::vector<pid_t> guards = guards_below(*host);
      EXPECT_FALSE(guards.empty());
      switch (end) {
        case End::Normal:
          (*input)[1].reset();
          break;
        case End::KillProgram:
          ::kill(*host, SIGKILL);
          break;
        case End::KillAll:
          ::kill(*host, SIGKILL);
          for (pid_t g : guards) ::kill(g, SIGKILL);
          break;
        case End::KillGuardFirst:
          for (pid_t g : guards) ::kill(g, SIGKILL);
          EXPECT_TRUE(none_with_environment_within("M=" + marker.string(), kTreeEndLimit));
          ::kill(*host, SIGKILL);
          break;
      }
      int status = 0;
      ::waitpid(*host, &status, 0);
      ASSERT_TRUE(started);
      EXPECT_TRUE(none_with_environment_within("M=" + marker.string(), kTreeEndLimit))
          << ::testing::PrintToString(live_with_environment("M=" + marker.string()));
    }
  }
}

TEST_F(GuardTest, TheTreeEndsWithTheProgram) {
  program_end_table([this] { return next_marker(); },
                    {ProgramEnd::Normal, ProgramEnd::KillProgram, ProgramEnd::KillAll, ProgramEnd::KillGuardFirst});
}

// An installed prefix keeps the guard in its helpers' folder, not beside
// the program in bin/: the program finds it there.
TEST_F(GuardTest, AnInstalledProgramFindsTheGuardInItsHelpersFolder) {
  const fs::path prefix = files / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "libexec" / "buildloft");
  fs::copy_file(beside_tests("supervise-host"), prefix / "bin" / "supervise-host");
  fs::copy_file(beside_tests("buildloft-guard"), prefix / "libexec" / "buildloft" / "buildloft-guard");
  program_end_table([this] { return next_marker(); }, {ProgramEnd::Normal, ProgramEnd::KillAll},
                    prefix / "bin" / "supervise-host");
}

// Without a namespace the guard still ends the tree when the program ends,
// however it ends; a SIGKILL to the guard itself is then left to the next start.
TEST_F(GuardTest, WithoutANamespaceTheTreeEndsWithTheProgram) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  std::thread([this] {
    ASSERT_TRUE(refuse_syscall(SYS_unshare));
    program_end_table([this] { return next_marker(); }, {ProgramEnd::Normal, ProgramEnd::KillProgram});
  }).join();
}

// A user without the right to a PID namespace gets one in a user namespace
// of its own, with its own ids: SIGKILL to the program and its guards
// together still ends the tree (as root, the test runs the program as nobody).
TEST_F(GuardTest, AnUnprivilegedUsersTreeEndsWithTheProgramAndItsGuards) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const uid_t nobody = 65534;
  const fs::path home = files / "nobody";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
  for (fs::path p = files; p != p.root_path(); p = p.parent_path()) {
    const auto perms = fs::status(p).permissions();
    if ((perms & fs::perms::others_exec) == fs::perms::none) GTEST_SKIP() << p << " is closed to other users";
  }
  const fs::path marker = home / "mark";
  const std::string script =
      fmt::format("export M='{}'\n{}\nexec sleep 1000", marker.string(), escapes()[2].script);  // the daemon
  const fs::path host_program = fs::read_symlink("/proc/self/exe").parent_path() / "supervise-host";
  Environment env;
  set_env(env, "PATH", "/usr/bin:/bin");
  set_env(env, "HOME", home.string());
  set_env(env, "QUORLENIX_BUILDLOFT_RUNTIME_ROOT", (home / "runtime").string());
  auto input = make_pipe();
  ASSERT_TRUE(input);
  auto host = spawn_process({.path = "/usr/bin/setpriv",
                             .argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      host_program.string(), script},
                             .env = env,
                             .stdin_fd = (*input)[0].get()});
  ASSERT_TRUE(host) << host.error();
  (*input)[0].reset();
  const bool started = await_marker(marker).has_value();
  const auto members = live_with_environment("M=" + marker.string());
  // The daemon's ids: this namespace's and its run's own.
  std::string ids;
  if (!members.empty())
    if (auto status = read_proc_file(members.front(), "status", 1 << 16))
      if (const auto at = status->find("NSpid:"); at != std::string::npos) ids = status->substr(at, status->find('\n', at) - at);
  const std::vector<pid_t> guards = guards_below(*host);
  ::kill(*host, SIGKILL);
  for (pid_t g : guards) ::kill(g, SIGKILL);
  ::waitpid(*host, nullptr, 0);
  ASSERT_TRUE(started);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), '\t') + std::count(ids.begin(), ids.end(), ' '), 2) << ids;
  EXPECT_FALSE(guards.empty());
  EXPECT_TRUE(none_with_environment_within("M=" + marker.string(), kTreeEndLimit));
}

// Where close_range is refused, every child still closes what it must not
// hold: the run of `echo hi` ends with it, and its shell holds only its streams.
TEST_F(GuardTest, ChildrenCloseTheirDescriptorsWhereCloseRangeIsRefused) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  // A descriptor without O_CLOEXEC, as another thread may hold one.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  // Filters hold for one thread and what it starts: this test's own.
  auto run = std::async(std::launch::async, [&]() -> std::optional<Result<ProcessOutcome>> {
    if (!refuse_close_range()) return std::nullopt;
    const fs::path marker = next_marker();
    return run_monitored_process(marked_script("echo hi; ls /proc/$$/fd", marker), 60s);
  });
  auto r = run.get();
  ASSERT_TRUE(r) << "the filter could not be installed";
  ASSERT_TRUE(*r) << r->error();
  EXPECT_TRUE((*r)->success);
  EXPECT_EQ((*r)->output, "hi\n0\n1\n2\n");
}

}  // namespace
