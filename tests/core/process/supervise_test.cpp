/*
 * Runs short shell scripts under supervision and checks the result, the error text and that
 * nothing of a run outlives its call. A script reaches its run folder through $TMPDIR, and the
 * fixture checks after each of its tests that no such folder remains. Tests about descendants pass
 * a marker path in $M: the file shows that the process has started, and the variable, inherited by
 * whatever it starts, is what live processes are searched for. The later tests go beyond a single
 * call: killing all children, the end of supervision, and an application killed in the middle of a
 * run.
 */
#include "core/process/supervise.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/process/identity.hpp"
#include "core/process/proc.hpp"
#include "core/process/process_support.hpp"
#include "core/runtime_area.hpp"
#include "core/runtime_root.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::process;
using namespace buildloft::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The messages are spelled out here and mostly compared whole, so a change of wording has to be
// made in both places.
constexpr const char* kDiskText = "Buildloft terminated the subprocess to protect local disk capacity: ";
// U+FFFD in UTF-8, three bytes for each piece of output that does not decode.
const std::string kReplacement = "\xEF\xBF\xBD";

std::string timeout_text(int seconds) {
  return "Timed out after " + std::to_string(seconds) +
         "s waiting for the process to finish. It has been terminated.";
}

// Names the shell by its full path, so these tests don't depend on PATH. The variables in `env`
// are added to the inherited environment, as clear_environment is left alone.
ProcessCommand sh(std::string script, std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.environment = std::move(env);
  return c;
}

class ProcessTest : public ::testing::Test {
 protected:
  // gtest builds the fixture anew for each test, and TearDown runs before the members are
  // destroyed, so the root still resolves there.
  ScratchRuntimeRoot root{"process"};
  fs::path files = scratch_folder("process_files");

  void TearDown() override {
    // Whatever the outcome, no run folder outlives its call.
    const fs::path runs = resolve_runtime_root().value() / "runs";
    EXPECT_THAT(names_in(runs), ::testing::IsEmpty());
  }
};

TEST_F(ProcessTest, OutputHoldsStandardOutputThenStandardError) {
  auto r = run_monitored_process(sh("printf e1 >&2; printf o1; printf e2 >&2; printf o2"), 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  // The script alternates between the streams; order is kept within each stream but not between
  // them.
  EXPECT_EQ(r->output, "o1o2e1e2");
}

TEST_F(ProcessTest, StandardInputIsAtEndAndNothingElseIsInherited) {
  // A descriptor opened without O_CLOEXEC must not reach the child either.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray);
  auto r = run_command_with_timeout(sh(R"(if read line; then echo got; else echo eof; fi
ls /proc/$$/fd; readlink /proc/$$/fd/0
set -- $(cat /proc/$$/stat); [ "$6" = "$1" ] && echo "session leader, tty $7")"),
                                    30s);
  ASSERT_TRUE(r) << r.error();
  // The shell's name has no blanks, so `set --` puts the stat fields in place: $1 is the pid, $6
  // the session and $7 the terminal, where 0 means none. The listing of 0, 1 and 2 alone shows
  // that `stray` stayed out.
  EXPECT_EQ(*r, "eof\n0\n1\n2\n/dev/null\nsession leader, tty 0\n");
}

TEST_F(ProcessTest, StandardInputTextIsWrittenThenClosed) {
  // More than a pipe holds, so the writer must wait for the reader.
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    std::chrono::seconds limit;
    std::string result;  // "ok <output>" or "error <text>"
  };
  // 1 << 20 is the 1048576 that `wc` counts. With the reader gone, even exit status 0 gives an
  // error, because the input could not be delivered. The last case fills the pipe and blocks the
  // writer, so the time limit has to cover the writing as well.
  const Case cases[] = {
      {"read to its end", R"(cat; echo "|eof")", "pass\nword\n", 30s, "ok pass\nword\n|eof\n"},
      {"empty input", R"(if read line; then echo got; else echo eof; fi)", "", 30s, "ok eof\n"},
      {"large input", "wc -c", big, 30s, "ok 1048576\n"},
      {"reader gone", "exit 0", big, 30s, "error Failed to write the process's input: " + os_error_text(EPIPE)},
      {"reader never reads", "exec sleep 1000", big, 1s, "error " + timeout_text(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCommand command = sh(c.script);
    command.stdin_text = c.input;
    auto r = run_command_with_timeout(command, c.limit);
    // Folds output and error into one string so that a single column can hold either.
    EXPECT_EQ(r ? "ok " + *r : "error " + r.error(), c.result);
  }
}

TEST_F(ProcessTest, SupervisionOptionsNameTheRunAndMaySkipDiskChecks) {
  // Past one wait with the run folder over its reservation, yet not stopped.
  auto r = supervise_process(sh(R"(echo "$TMPDIR"; truncate -s 600M "$TMPDIR/big"; sleep 3)"), 60s,
                             {.run_kind = "sign", .check_disks = false});
  ASSERT_TRUE(r) << static_cast<int>(r.error().kind) << " " << r.error().text;
  // The 3 s sleep leaves time for a check that would have stopped the run, had the disks been
  // checked.
  EXPECT_TRUE(r->success);
  // The first line of output is $TMPDIR, whose last part starts with the run kind.
  EXPECT_THAT(r->output, StartsWith((resolve_runtime_root().value() / "runs" / "sign-").string()));
}

TEST_F(ProcessTest, NonZeroExitIsNoSuccess) {
  // The same command goes through both calls: the first reports a failed exit as an outcome with
  // success false, the second as an error that carries the output.
  const auto command = sh("echo 'something broke'; exit 1");
  auto outcome = run_monitored_process(command, 30s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->output, "something broke\n");

  auto text = run_command_with_timeout(command, 30s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "something broke\n");

  // A signal death is no success either.
  auto killed = run_monitored_process(sh("echo dying; kill -KILL $$"), 30s);
  // The call itself succeeds, and what the child wrote before it died is kept.
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_FALSE(killed->success);
  EXPECT_EQ(killed->output, "dying\n");
}

TEST_F(ProcessTest, InvalidUtf8BecomesReplacementCharacters) {
  auto r = run_monitored_process(sh(R"(printf '\377ok\300'; printf '\303'; printf '\251' >&2)"), 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  // Each stream is decoded on its own: a sequence split across them is two errors.
  EXPECT_EQ(r->output, kReplacement + "ok" + kReplacement + kReplacement + kReplacement);
}

TEST_F(ProcessTest, OutputIsCappedPerStreamWithoutBlockingTheChild) {
  auto r = run_monitored_process(
      sh("head -c 20971520 /dev/zero | tr '\\0' a; head -c 20971520 /dev/zero | tr '\\0' b >&2; exit 0"), 120s);
  // Each stream gets 20971520 bytes, more than is kept. If reading stopped at the cap, the pipe
  // would fill and the child would hang until its time limit.
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  ASSERT_EQ(r->output.size(), 2 * kProcessOutputCap);
  // Compared inside EXPECT_TRUE, so a mismatch does not print both long strings.
  EXPECT_TRUE(r->output == std::string(kProcessOutputCap, 'a') + std::string(kProcessOutputCap, 'b'));
}

TEST_F(ProcessTest, EnvironmentFolderAndProgramLookup) {
  const fs::path bin = files / "bin";
  const fs::path work = files / "work";
  fs::create_directories(work);
  // `env` and `sort` are given by full path because the child's PATH holds only `bin`.
  write_bytes(bin / "show-env", "#!/bin/sh\n/usr/bin/env | /usr/bin/sort\npwd\n");
  fs::permissions(bin / "show-env", fs::perms::owner_all);

  // A cleared environment: only the listed variables, the bare name found on
  // the child's own PATH, the temporary folders pointing at the run folder.
  ProcessCommand cleared;
  cleared.program = "show-env";
  cleared.clear_environment = true;
  // TMP is listed on purpose: the run folder must win over the caller's value.
  cleared.environment = {{"PATH", bin.string()}, {"TMP", "overridden"}, {"FOO", "bar"}};
  cleared.working_folder = work;
  auto r = run_command_with_timeout(cleared, 30s);
  ASSERT_TRUE(r) << r.error();
  const auto tmpdir_at = r->find("TMPDIR=");
  ASSERT_NE(tmpdir_at, std::string::npos) << *r;
  // Cuts out the value of TMPDIR: 7 is the length of "TMPDIR=", and the value ends at the line
  // end.
  const std::string run = r->substr(tmpdir_at + 7, r->find('\n', tmpdir_at) - tmpdir_at - 7);
  EXPECT_EQ(fs::path(run).parent_path(), resolve_runtime_root().value() / "runs");
  EXPECT_THAT(fs::path(run).filename().string(), StartsWith("process-"));
  // The shell adds PWD itself. Without locale variables `sort` goes by bytes, so "TMP=" comes
  // before "TMPDIR=" ('=' is below 'D').
  EXPECT_EQ(*r, "FOO=bar\nPATH=" + bin.string() + "\nPWD=" + work.string() + "\nTEMP=" + run + "\nTMP=" + run +
                    "\nTMPDIR=" + run + "\n" + work.string() + "\n");

  // Otherwise the application's environment is inherited, additions on top.
  ::setenv("BUILDLOFT_PROCESS_TEST_A", "inherited", 1);
  ::setenv("BUILDLOFT_PROCESS_TEST_B", "inherited", 1);
  // A is only inherited, B is inherited and then added twice; the later addition wins, which gives
  // "inherited|added|".
  auto inherited = run_command_with_timeout(
      sh(R"(printf '%s|%s|%s' "$BUILDLOFT_PROCESS_TEST_A" "$BUILDLOFT_PROCESS_TEST_B" "$TMPDIR")",
         {{"BUILDLOFT_PROCESS_TEST_B", "first"}, {"BUILDLOFT_PROCESS_TEST_B", "added"}}),
      30s);
  ::unsetenv("BUILDLOFT_PROCESS_TEST_A");
  ::unsetenv("BUILDLOFT_PROCESS_TEST_B");
  ASSERT_TRUE(inherited) << inherited.error();
  EXPECT_THAT(*inherited, StartsWith("inherited|added|" + (resolve_runtime_root().value() / "runs/process-").string()));
}

TEST_F(ProcessTest, StartFailuresNameTheSystemError) {
  // Left without execute permission, which is what the EACCES case needs.
  write_bytes(files / "not-executable", "#!/bin/sh\necho ran\n");
  struct Case {
    const char* name;
    std::string program;
    std::optional<fs::path> folder;
    int error;
  };
  // The length 11 keeps the NUL and the "x" after it; as a plain literal the name would end at
  // "/bin/true" and the program would run.
  const Case cases[] = {
      {"missing path", (files / "missing").string(), std::nullopt, ENOENT},
      {"bare name not on PATH", "buildloft-no-such-program", std::nullopt, ENOENT},
      {"not executable", (files / "not-executable").string(), std::nullopt, EACCES},
      {"missing working folder", "/bin/true", files / "missing-folder", ENOENT},
      {"NUL in the program", std::string("/bin/true\0x", 11), std::nullopt, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessCommand command;
    command.program = c.program;
    command.working_folder = c.folder;
    auto r = run_monitored_process(command, 30s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to start process: " + os_error_text(c.error));
  }
}

TEST_F(ProcessTest, NothingStartsWhenTheRunOrTheBaselineIsRefused) {
  const fs::path marker = files / "started";
  const auto command = sh(R"(touch "$M")", {{"M", marker.string()}});

  // The runtime area holds at most eight such reservations.
  {
    // Holds the runs until the block ends. They must be gone by the second call below, or it would
    // meet the quota instead of the missing folder.
    std::vector<RuntimeRun> held;
    for (int i = 0; i < 8; ++i) {
      auto run = allocate_runtime_run("held", kProcessRunReservation);
      ASSERT_TRUE(run) << run.error();
      held.push_back(std::move(*run));
    }
    auto r = run_monitored_process(command, 30s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Buildloft active runtime reservation quota is exhausted");
  }

  const fs::path missing = files / "missing-root";
  auto r = run_monitored_process(command, 30s, StorageGrowthMonitor{missing, 100});
  ASSERT_FALSE(r);
  // The expected text comes from measuring the same missing folder directly: the error of the
  // baseline is passed on unchanged.
  EXPECT_EQ(r.error(), measure_runtime_usage(missing, kRuntimeEntryLimit).error());
  // Covers both refused calls, as each was given the same command and marker.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessTest, TimeLimitKillsTheChild) {
  auto r = run_command_with_timeout(ProcessCommand{.program = "sleep", .args = {"1000"}}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), timeout_text(1));
}

// Each case leaves a grandchild that marks $M and sleeps; no process of the
// run (each carries $M) may outlive the call. A run ends with its child: a
// grandchild holding the output no longer keeps it to its time limit.
TEST_F(ProcessTest, NoDescendantOutlivesTheRun) {
  const std::string sleeper = marked_sleeper();
  // The child waits for the marker before it goes on, so no case can end before its grandchild
  // exists.
  const std::string await = kAwaitMarker;
  struct Case {
    const char* name;
    std::string script;
    bool times_out;
  };
  // With `setsid` the grandchild leaves the child's session and process group, so a signal to that
  // group would miss it. In "( ... &)" the subshell exits at once and the grandchild loses its
  // parent. Only the cases ending in `wait` keep the child itself alive until the limit.
  const Case cases[] = {
      {"own session, holds the output, child exits", "setsid " + sleeper + " & " + await + "; exit 0", false},
      {"own session, holds the output, child waits", "setsid " + sleeper + " & " + await + "; wait", true},
      {"own session, output closed, child waits", "setsid " + sleeper + " >/dev/null 2>&1 & " + await + "; wait",
       true},
      {"orphaned, holds the output, child exits", "(" + sleeper + " &); " + await + "; exit 0", false},
      {"orphaned, output closed, child exits", "(" + sleeper + " >/dev/null 2>&1 &); " + await + "; exit 0", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path marker = files / fmt::format("pid-{}", n++);
    auto r = run_monitored_process(sh(c.script, {{"M", marker.string()}}), 2s);
    if (c.times_out) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), timeout_text(2));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->success);
    }
    // Shows that the grandchild did run; without it the empty search below would prove nothing.
    ASSERT_TRUE(marker_pid(marker));
    EXPECT_THAT(live_with_environment("M=" + marker.string()), ::testing::IsEmpty());
  }
}

TEST_F(ProcessTest, RunFolderOverItsReservationStopsTheChild) {
  // Logical sizes count, so a sparse file is enough.
  auto r = run_monitored_process(sh(R"(truncate -s 600M "$TMPDIR/big"; exec sleep 1000)"), 60s);
  // `exec sleep 1000` keeps the child alive, so it takes a stop from outside to end it.
  ASSERT_FALSE(r);
  // Only the start is compared, as the figures after "used=" are not fixed here.
  EXPECT_THAT(r.error(), StartsWith(std::string(kDiskText) + "Buildloft runtime allocation quota is exhausted (used="));
}

TEST_F(ProcessTest, MonitoredTreeMayGrowUpToItsQuota) {
  // Growth counts from the size at the start. With a seed of 1000, 4096 more bytes just meet the
  // quota of 4096 and 4097 exceed it. In the last case the tree falls from 10000 to 0, where a
  // plain unsigned difference would wrap round to a huge growth.
  struct Case {
    const char* name;
    std::uint64_t seed;
    std::uint64_t quota;
    const char* script;
    bool stopped;
  };
  // Without a stop the child runs into the time limit, past at least one check.
  const Case cases[] = {
      {"growth equal to the quota", 1000, 4096, R"(truncate -s 4096 "$R/grown"; exec sleep 1000)", false},
      {"one byte more", 1000, 4096, R"(truncate -s 4097 "$R/grown"; exec sleep 1000)", true},
      {"shrinking below the baseline", 10000, 0, R"(rm "$R/seed"; exec sleep 1000)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = files / fmt::format("tree-{}", n++);
    // Written before the call, so the seed is part of the baseline.
    write_bytes(tree / "seed", std::string(c.seed, 's'));
    auto r = run_monitored_process(sh(c.script, {{"R", tree.string()}}), 3s, StorageGrowthMonitor{tree, c.quota});
    // Each case ends in an error; its text tells a stop for growth from the time limit.
    ASSERT_FALSE(r);
    if (c.stopped)
      EXPECT_EQ(r.error(), std::string(kDiskText) + "Buildloft subprocess storage growth quota is exhausted");
    else
      EXPECT_EQ(r.error(), timeout_text(3));
  }
}

TEST_F(ProcessTest, KillAllEndsRunningChildren) {
  const fs::path marker = files / "pid";
  // The call blocks until its child ends, so it runs on a thread of its own while this one does
  // the killing.
  auto running = std::async(std::launch::async, [&] {
    return run_monitored_process(sh(marked_sleeper() + " & wait", {{"M", marker.string()}}), 120s);
  });
  // Also ends when the call returns early, so a failed start cannot keep this loop going forever.
  while (!fs::exists(marker) && running.wait_for(10ms) != std::future_status::ready) {
  }
  // The child may show up just before it is registered: repeat until it ends.
  while (running.wait_for(50ms) != std::future_status::ready) kill_all_supervised_processes();
  auto r = running.get();
  // Being killed from outside is an outcome without success, not an error as a time limit is.
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  ASSERT_TRUE(marker_pid(marker));
  EXPECT_THAT(live_with_environment("M=" + marker.string()), ::testing::IsEmpty());
}

// In a process of its own: the end of supervision lasts for the process's life.
TEST_F(ProcessTest, ChildrenStartedAfterTheEndOfSupervisionAreKilledAtOnce) {
  // In this style gtest runs the test program again for the death test, so the block does not
  // start in a forked copy of a process that may have had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 0 needs an outcome without success and without output. A child left to run would hit
  // the 20 s limit before its 30 s sleep ends, which gives an error and so status 1.
  EXPECT_EXIT(
      {
        end_supervision();
        auto r = run_monitored_process(sh("sleep 30; echo finished"), 20s);
        std::_Exit(r && !r->success && r->output.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// An application, in a child process, that runs a supervised shell which
// leaves a grandchild of its own; the application is then killed with SIGKILL.
// Every process of the run carries $M.
struct KilledOwner {
  // The constructor does all the work: once it returns, the application is dead and reaped, and
  // `entry` is what to look for among the survivors.
  std::string entry;
  bool started = false;
  explicit KilledOwner(const fs::path& folder) {
    const fs::path m = folder / "leader", m2 = folder / "grandchild";
    entry = "M=" + m.string();
    const pid_t app = ::fork();
    if (app == 0) {
      ProcessCommand c;
      c.program = "sh";
      c.args = {"-c", R"(sleep 1000 & echo $! > "$M2.tmp" && mv "$M2.tmp" "$M2"; echo $$ > "$M.tmp" && mv "$M.tmp" "$M"; wait)"};
      c.environment = {{"M", m.string()}, {"M2", m2.string()}};
      (void)run_monitored_process(c, 600s);
      ::_exit(0);
    }
    // Both markers and two live processes, the shell and its `sleep`, must be there before the
    // kill. The application is not counted, since $M is set only for the command it runs.
    started = await_marker(m) && await_marker(m2) && live_with_environment(entry).size() >= 2;
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
  }
};

}  // namespace

TEST(SupervisedTree, EndsWithTheApplicationBeforeAnyRestart) {
  ScratchRuntimeRoot scratch("supervise_owner");
  const fs::path folder = scratch_folder("supervise_owner_markers");
  KilledOwner owner(folder);
  // Had nothing started, the search below would come up empty at once and pass for the wrong
  // reason.
  ASSERT_TRUE(owner.started);
  // The run's guard ends the child and what it started with the
  // application, before anything starts again.
  EXPECT_TRUE(none_with_environment_within(owner.entry, std::chrono::seconds(5)));
  // The next start still clears the run folder.
  ASSERT_TRUE(reap_crashed_runtime_runs());
  // SIGKILL left the application no chance to remove its run folder, so that is up to the call
  // above; a missing parent folder counts as cleared too.
  const fs::path runs = resolve_runtime_root().value() / "runs";
  EXPECT_TRUE(!fs::exists(runs) || fs::is_empty(runs));
}

// A run that ends under supervision leaves no guard: no child of this
// process is left behind.
TEST_F(ProcessTest, ARunThatEndsLeavesNoWatcher) {
  // Taken outside the lambda and compared with each entry's parent. Zombies are not filtered out,
  // so a child that ended but was never reaped would count as left behind.
  const pid_t self = ::getpid();
  const auto children = [self] {
    std::vector<pid_t> out;
    if (auto table = list_processes())
      for (const ProcStat& p : *table)
        if (p.ppid == self) out.push_back(p.pid);
    return out;
  };
  // The test process may already have children, so the result is compared with this list and not
  // with an empty one.
  const auto before = children();
  for (int i = 0; i < 3; ++i) {
    auto r = run_monitored_process(sh("echo done"), 20s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output, "done\n");
  }
  EXPECT_EQ(children(), before);
}
