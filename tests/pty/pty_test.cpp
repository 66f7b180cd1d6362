/*
 * Runs real programs on real terminals and checks the pty commands from outside: by their answers,
 * the recorded events, the session table and /proc. A test usually spawns a session, waits for a
 * marker its script prints, acts, and then waits for the exit event. The marker matters because
 * the program runs on its own: it proves that the setup before it in the script has taken effect.
 * Answers are compared as text, "ok ..." or "error ...", so the wording of an error is part of
 * what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "pty/pty_support.hpp"
#include "pty/terminal.hpp"
#include "support/user_folders.hpp"
#include "support/samples.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {


// Without the fixed path the bare name is left for the shell running the command line to find on
// PATH.
std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

}  // namespace

TEST(PtySpawn, StartsInTheFolderWithTheEnvironment) {
  PtyApp t;
  const auto folder = buildloft::testing::scratch_folder("pty", "with space");
  ScopedEnv env;
  env.set("BUILDLOFT_PTY_INHERITED", "from-app");
  // One field for each rule: TERM and COLORTERM are set by the session whatever the caller asks,
  // FOO comes from the options, the next from this process, and with -c the argument after the
  // script becomes $0.
  const std::string script =
      R"sh(printf '<%s|%s|%s|%s|%s|%s>' "$TERM" "$COLORTERM" "$FOO" "$BUILDLOFT_PTY_INHERITED" "$(pwd -P)" "$0")sh";
  // The blanks and the tab around the folder must be trimmed, while the space inside its name must
  // survive. These args replace the ones sh() fills in, hence the script is passed twice.
  const std::string id = t.sh(script, {{"cwd", "  " + folder.string() + "\t"},
                                       {"env", {{"TERM", "dumb"}, {"COLORTERM", "24bit"}, {"FOO", "bar baz"}}},
                                       {"args", {"-c", script, "argzero"}}});
  ASSERT_TRUE(t.wait_exit(id));
  EXPECT_THAT(t.output(id), HasSubstr("<xterm-256color|truecolor|bar baz|from-app|" + folder.string() + "|argzero>"));
}

TEST(PtySpawn, TheProgramGetsTheTerminalAndNothingElse) {
  PtyApp t;
  const std::string other = t.sh("sleep 30");  // its terminal stays open in this process
  // The caller's ignored and blocked signals do not reach the program.
  struct sigaction ignore {}, old_pipe {};
  // An ignored signal and the calling thread's signal mask both pass through fork and exec, so
  // without a reset in the child the program would start with SIGPIPE ignored and SIGUSR1 blocked.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // The first session's terminal is open here at this moment. If the child inherited it, the
  // listing would show one more number than the four expected.
  const std::string fds = t.sh("", {{"shell", "/bin/ls"}, {"args", {"-1", "/proc/self/fd"}}});
  const std::string signals = t.sh("", {{"shell", "/bin/grep"}, {"args", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // Opening /dev/tty works only for a process with a controlling terminal, so the echo after &&
  // runs only then.
  const std::string terminal = t.sh("exec 3</dev/tty && echo has-a-controlling-terminal; tty");

  ASSERT_TRUE(t.wait_exit(fds) && t.wait_exit(signals) && t.wait_exit(terminal));
  EXPECT_EQ(t.output(fds), "0\r\n1\r\n2\r\n3\r\n");  // 3: the listing's own
  EXPECT_EQ(t.output(signals), "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n");
  EXPECT_THAT(t.output(terminal), HasSubstr("has-a-controlling-terminal\r\n/dev/pts/"));
  EXPECT_TRUE(t.in_table(other));
}

TEST(PtySpawn, NoFolderWhenCwdIsBlankOrDot) {
  PtyApp t;
  // Canonical, because pwd -P in the script prints the path with symbolic links resolved.
  const std::string here = fs::canonical(fs::current_path()).string();
  for (json cwd : {json("."), json("  .  "), json(""), json(nullptr)}) {
    const std::string id = t.sh("printf '<%s>' \"$(pwd -P)\"", {{"cwd", cwd}});
    ASSERT_TRUE(t.wait_exit(id)) << cwd;
    EXPECT_THAT(t.output(id), HasSubstr("<" + here + ">")) << cwd;
  }
}

TEST(PtySpawn, TerminalSizeHasAFloor) {
  PtyApp t;
  struct Case {
    int cols, rows;
    std::string size;
  };
  // stty prints rows before columns, the reverse of the fields here. The least size is 30 columns
  // by 4 rows: 29x3 is raised to "4 30", while 31x5 lies just above it and stays "5 31".
  for (const Case& c : std::vector<Case>{{0, 0, "4 30"}, {29, 3, "4 30"}, {31, 5, "5 31"}, {132, 50, "50 132"}}) {
    const std::string id = t.sh("stty size", {{"cols", c.cols}, {"rows", c.rows}});
    ASSERT_TRUE(t.wait_exit(id));
    EXPECT_THAT(t.output(id), HasSubstr(c.size)) << c.cols << "x" << c.rows;
  }
  // A resize follows the same floor, and the program sees it.
  const std::string id = t.sh("read line; stty size; read line; stty size", {{"cols", 100}, {"rows", 40}});
  // The shell is held in `read line` until the write, so stty runs after the resize. The "\r" is
  // what Enter sends; the terminal turns it into the newline that ends the read.
  EXPECT_EQ(show(t.call("pty_resize", {{"id", id}, {"cols", 0}, {"rows", 0}})), "ok null");
  EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", id}, {"data", "go\r"}}}})), "ok null");
  // Needed before the second resize: otherwise the first stty could still be starting and report
  // 31x5 instead.
  ASSERT_TRUE(t.wait_output(id, "4 30"));
  EXPECT_EQ(show(t.call("pty_resize", {{"id", id}, {"cols", 31}, {"rows", 5}})), "ok null");
  EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", id}, {"data", "go\r"}}}})), "ok null");
  ASSERT_TRUE(t.wait_output(id, "5 31"));
}

TEST(PtySpawn, ExitCodesAndTheEndOfASession) {
  PtyApp t;
  struct Case {
    std::string script;
    int code;
  };
  // A program ended by a signal is reported as shells do it, 128 plus the signal number: SIGKILL
  // gives 137 and SIGTERM gives 143.
  for (const Case& c : std::vector<Case>{{"echo bye; exit 1", 1}, {"echo bye; exit 0", 0}, {"echo bye; kill -9 $$", 128 + 9},
                                         {"echo bye; kill -TERM $$", 128 + 15}}) {
    const std::string id = t.sh(c.script);
    auto exit = t.wait_exit(id);
    ASSERT_TRUE(exit) << c.script;
    // Comparing the whole dump also refuses any extra key in the payload.
    EXPECT_EQ(exit->dump(), json({{"id", id}, {"code", c.code}}).dump()) << c.script;
    EXPECT_THAT(t.output(id), HasSubstr("bye")) << c.script;
    // The exit comes after every piece of output, once.
    const auto events = t.events();
    std::size_t last_output = 0, exit_at = 0, exit_count = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Earlier cases leave their events in the same list, so those are passed over. A payload
      // that is no object has no id to compare and stays in the check.
      if (events[i].second.is_object() && events[i].second.value("id", "") != id) continue;
      if (events[i].first == "pty-output") last_output = i;
      if (events[i].first == "pty-exit") exit_at = i, ++exit_count;
      EXPECT_NE(events[i].first, "pty-error");
    }
    EXPECT_EQ(exit_count, 1u);
    EXPECT_GT(exit_at, last_output);
    // Asked without a wait: the session must already be out of the table when its exit event can
    // be seen.
    EXPECT_FALSE(t.in_table(id));
    EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", id}, {"data", "x"}}}})), "error PTY session not found: " + id);
    EXPECT_EQ(show(t.call("pty_resize", {{"id", id}, {"cols", 80}, {"rows", 24}})), "error PTY session not found: " + id);
    // Unlike write and resize, killing an ended session succeeds, so a page that kills late gets
    // no error.
    EXPECT_EQ(show(t.call("pty_kill", {{"id", id}})), "ok null");
  }
}

TEST(PtySpawn, UnknownSessions) {
  PtyApp t;
  const std::string id = t.sh("sleep 30");
  // Same length as the real id and different only in its last character, so a lookup by prefix
  // would be caught. The id with a leading space below shows that ids are not trimmed.
  const std::string other = id.substr(0, id.size() - 1) + (id.back() == 'a' ? "b" : "a");
  for (const std::string& unknown : {std::string("nope"), std::string(""), other, " " + id}) {
    EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", unknown}, {"data", "x"}}}})),
              "error PTY session not found: " + unknown);
    EXPECT_EQ(show(t.call("pty_resize", {{"id", unknown}, {"cols", 1}, {"rows", 1}})),
              "error PTY session not found: " + unknown);
    EXPECT_EQ(show(t.call("pty_kill", {{"id", unknown}})), "ok null");
    // The agent command words a missing session in its own way and leaves the id out.
    EXPECT_EQ(show(t.call("pty_write_agent", {{"payload", {{"id", unknown}, {"data", "x"}}}})),
              "error The Main Agent terminal is closed");
  }
  EXPECT_TRUE(t.in_table(id));
}

TEST(PtySpawn, ProgramsThatCannotStart) {
  PtyApp t;
  const auto folder = buildloft::testing::scratch_folder("pty");
  const auto not_executable = folder / "plain.txt";
  // A newly created file has no execute bit, which gives the permission error when run and "Not a
  // directory" when used as the folder.
  std::ofstream(not_executable) << "echo hi\n";
  struct Case {
    json options;
    std::string answer;
  };
  const std::string missing = "error Failed to spawn shell: No such file or directory (os error 2)";
  // The answers tell a bad program from a bad folder: only the folder's error names the path. In
  // the last case the explicit length 3 keeps the NUL inside the string; without it the argument
  // would end at "a".
  const std::vector<Case> cases = {
      {{{"shell", "/nonexistent/program"}}, missing},
      {{{"shell", "no-such-program-for-buildloft"}}, missing},
      {{{"shell", ""}}, missing},
      {{{"shell", not_executable.string()}}, "error Failed to spawn shell: Permission denied (os error 13)"},
      {{{"shell", "/bin/sh"}, {"cwd", (folder / "missing").string()}},
       "error Failed to spawn shell: cannot enter " + (folder / "missing").string() +
           ": No such file or directory (os error 2)"},
      {{{"shell", "/bin/sh"}, {"cwd", not_executable.string()}},
       "error Failed to spawn shell: cannot enter " + not_executable.string() + ": Not a directory (os error 20)"},
      {{{"shell", "/bin/sh"}, {"env", {{"A=B", "x"}}}}, "error Failed to spawn shell: invalid environment entry A=B"},
      {{{"shell", "/bin/sh"}, {"args", {std::string("a\0b", 3)}}},
       "error Failed to spawn shell: the program, an argument or the folder holds a NUL byte"},
  };
  for (const auto& c : cases) {
    // cols and rows are required, so without them each case would fail on a missing field before
    // it reached the spawn.
    json options = c.options;
    options["cols"] = 80;
    options["rows"] = 24;
    EXPECT_EQ(show(t.call("pty_spawn", {{"options", options}})), c.answer) << options.dump();
  }
  // A refused spawn must leave no trace: no entry in the table and no event, not even an exit.
  std::lock_guard lock(t.modules.pty_sessions->mutex);
  EXPECT_TRUE(t.modules.pty_sessions->sessions.empty());
  EXPECT_TRUE(t.shell.events.empty());
}

TEST(PtySpawn, OptionsAreReadStrictly) {
  PtyApp t;
  auto bad = [](const std::string& reason) { return "error invalid args `options` for command `pty_spawn`: " + reason; };
  // Missing, null and wrongly typed are three different errors. 65536 is one above the largest
  // u16, so it is refused as a value, not as a type. An array is read by position, and two
  // elements are too few.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"rows", 4}}, bad("missing field `cols`")},
      {{{"cols", 4}}, bad("missing field `rows`")},
      {{{"cols", nullptr}, {"rows", 4}}, bad("invalid type: null, expected u16")},
      {{{"cols", 65536}, {"rows", 4}}, bad("invalid value: integer `65536`, expected u16")},
      {{{"cols", 4}, {"rows", 4}, {"textByokAgent", nullptr}}, bad("invalid type: null, expected a boolean")},
      {{{"cols", 4}, {"rows", 4}, {"env", {{"A", 5}}}}, bad("invalid type: integer `5`, expected a string")},
      {{{"cols", 4}, {"rows", 4}, {"args", "x"}}, bad("invalid type: string \"x\", expected a sequence")},
      {{{"cols", 4}, {"rows", 4}, {"shell", 3}}, bad("invalid type: integer `3`, expected a string")},
      {json::array({nullptr, "/bin/sh"}), bad("invalid length 2, expected struct PtySpawnOptions with 7 elements")},
      {json("x"), bad("invalid type: string \"x\", expected struct PtySpawnOptions")},
  };
  for (const auto& [options, answer] : refused)
    EXPECT_EQ(show(t.call("pty_spawn", {{"options", options}})), answer) << options.dump();
  EXPECT_EQ(show(t.call("pty_spawn", json::object())),
            "error invalid args `options` for command `pty_spawn`: command pty_spawn missing required key options");
  EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", "x"}}}})),
            "error invalid args `payload` for command `pty_write`: missing field `data`");

  // The positional form; unknown keys ignored; a program name looked up on PATH.
  auto id = t.call("pty_spawn", {{"options", json::array({nullptr, "/bin/sh", 0, 0, nullptr, {"-c", "echo positional"}})}});
  ASSERT_TRUE(id) << id.error();
  // The 0 by 0 size in the positional form is no obstacle, since sizes below the least are raised
  // rather than refused.
  ASSERT_TRUE(t.wait_output(id->get<std::string>(), "positional"));
  const std::string keyed =
      t.sh("echo keyed", {{"unknownKey", {{"nested", true}}}, {"textByokAgent", false}, {"shell", "sh"}});
  ASSERT_TRUE(t.wait_output(keyed, "keyed"));
}

TEST(PtySpawn, OutputIsWholeUtf8) {
  PtyApp t;
  // The euro sign's three bytes arrive in two writes, apart in time; then an
  // invalid byte; then a character cut off by the end of the program.
  const std::string id = t.sh(R"(printf '\342\202'; sleep 0.3; printf '\254|\377|'; sleep 0.1; printf 'z\342\202')");
  ASSERT_TRUE(t.wait_exit(id));
  // The octal bytes 342 202 254 are E2 82 AC, the euro sign, so its first two bytes have to be
  // kept back until the third arrives. The lone 377 becomes one replacement character, and so does
  // the two-byte rest at the end, which can only be given up once the program has ended.
  EXPECT_EQ(t.output(id), "\xE2\x82\xAC|" + kReplacement + "|z" + kReplacement);
  for (const auto& [event, payload] : t.events()) {
    if (event != "pty-output") continue;
    const auto& data = payload["data"].get_ref<const std::string&>();
    EXPECT_FALSE(data.empty());
    // Checked for each event on its own: a character split over two events would look right in the
    // joined output above.
    EXPECT_TRUE(is_valid_utf8(data));
  }
}

TEST(PtySpawn, AgentKeyFromTheVault) {
  PtyApp t;
  const auto home = buildloft::testing::scratch_folder("pty", "home");
  ScopedEnv env;
  env.set("HOME", home.string());
  // The brackets tell an empty variable, "<>", from a script that printed nothing.
  const std::string script = R"(printf '<%s>' "$QUORLENIX_BYOK_API_KEY")";
  json options = {{"shell", "/bin/sh"}, {"args", {"-c", script}}, {"cols", 80}, {"rows", 24}, {"textByokAgent", true}};
  // With the flag set and no key stored, the spawn is refused outright instead of starting a
  // program with an empty key.
  EXPECT_EQ(show(t.call("pty_spawn", {{"options", options}})),
            "error Save a text BYOK key in Settings before starting this agent");
  {
    std::lock_guard lock(t.modules.pty_sessions->mutex);
    EXPECT_TRUE(t.modules.pty_sessions->sessions.empty());
  }
  // Stored after the refusal and used by the very next spawn, so the key must be looked up at each
  // spawn and not once at the start.
  t.secrets.put("v4-text", "sk-test-key");
  auto id = t.call("pty_spawn", {{"options", options}});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(t.wait_exit(id->get<std::string>()));
  EXPECT_THAT(t.output(id->get<std::string>()), HasSubstr("<sk-test-key>"));
  // Without the flag the key is not handed over.
  const std::string plain = t.sh(script);
  ASSERT_TRUE(t.wait_exit(plain));
  EXPECT_THAT(t.output(plain), HasSubstr("<>"));
}

TEST(PtyKill, EndsEveryProcessOfTheTerminalSession) {
  PtyApp t;
  // The shell ignores SIGHUP; its background job runs in a process group of its own and ignores SIGHUP too.
  const std::string id = t.sh("trap '' HUP; set -m; sleep 1000 & echo \"bg=$! me=$$ end\"; wait", {{"shell", "/bin/bash"}});
  // " end" comes last in the line, so once it is there both numbers before it are complete and
  // stoi cannot read half a pid.
  ASSERT_TRUE(t.wait_output(id, " end"));
  const std::string out = t.output(id);
  const pid_t bg = std::stoi(out.substr(out.find("bg=") + 3));
  const pid_t me = std::stoi(out.substr(out.find("me=") + 3));
  auto bg_info = process::read_stat(bg), me_info = process::read_stat(me);
  ASSERT_TRUE(bg_info && me_info);
  // `set -m` puts the job in its own process group. A signal sent to the shell's group alone would
  // therefore miss it.
  ASSERT_NE(bg_info->pgrp, me_info->pgrp);  // a job of its own
  // The terminal session is what still ties the job to the shell, whose pid is the session's id.
  ASSERT_EQ(bg_info->session, me);

  EXPECT_EQ(show(t.call("pty_kill", {{"id", id}})), "ok null");
  // The entry is gone when the kill answers, before the exit event has been waited for.
  EXPECT_FALSE(t.in_table(id));
  auto exit = t.wait_exit(id);
  ASSERT_TRUE(exit);
  // With SIGHUP ignored the shell ends only by SIGKILL, hence 137.
  EXPECT_EQ((*exit)["code"], 128 + 9);
  // The job is not a child of this process and may take a moment to disappear. The shell needs no
  // wait below, since its exit code has already been reported.
  EXPECT_TRUE(PtyApp::wait_until([&] { return buildloft::testing::process_ended(bg); }));
  EXPECT_TRUE(buildloft::testing::process_ended(me));
}

TEST(PtyKill, AllSessionsAtExit) {
  PtyApp t;
  const std::string a = t.sh("echo up; sleep 1000");
  // Traps the signals that could end it politely, so only SIGKILL stops the loop.
  const std::string b = t.sh("trap '' HUP INT TERM; echo up; while :; do sleep 1; done");
  ASSERT_TRUE(t.wait_output(a, "up") && t.wait_output(b, "up"));
  // The destructor of PtyApp makes the same call again, so it must also work on an empty table.
  pty::kill_all_pty_sessions(t.modules.pty_sessions);
  // Their threads are done: both exits were sent before it returned.
  EXPECT_EQ(t.exits(a).size(), 1u);
  EXPECT_EQ(t.exits(b).size(), 1u);
  std::lock_guard lock(t.modules.pty_sessions->mutex);
  EXPECT_TRUE(t.modules.pty_sessions->sessions.empty());
}

TEST(PtyWrite, ASessionThatNeverReadsBlocksNothing) {
  PtyApp t;
  // No echo, no line editing, never reads its input, floods its output.
  const std::string flood = t.sh("stty raw -echo; while :; do echo flood-flood-flood-flood-flood-flood-flood; done");
  const std::string other = t.sh("read line; echo \"got:$line\"; read line; echo \"got:$line\"");
  // The output starts only after stty, so seeing it proves that the terminal is raw before any
  // input is written.
  ASSERT_TRUE(t.wait_output(flood, "flood"));

  const std::string chunk(64 * 1024, 'i');
  std::string refusal;
  // 400 chunks of 64 KiB are 25 MiB, so waiting input must be limited somewhere below that.
  // Without a refusal the loop still ends, and the empty string fails the check after it.
  for (int i = 0; i < 400 && refusal.empty(); ++i) {
    auto r = t.call("pty_write", {{"payload", {{"id", flood}, {"data", chunk}}}});
    if (!r) refusal = r.error();
    // The flood goes on while the loop writes, and each piece is recorded. Dropping it now and
    // then keeps the list from growing without end.
    if (i % 32 == 0) t.forget_output(flood);
  }
  EXPECT_THAT(refusal, StartsWith("Failed to write to PTY: the program is not reading its input"));

  // The other terminal and the lane go on.
  EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", other}, {"data", "hello\r"}}}})), "ok null");
  ASSERT_TRUE(t.wait_output(other, "got:hello"));
  // A resize must be answered even for the session whose input is full.
  EXPECT_EQ(show(t.call("pty_resize", {{"id", flood}, {"cols", 90}, {"rows", 30}})), "ok null");
  EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", other}, {"data", "again\r"}}}})), "ok null");
  ASSERT_TRUE(t.wait_output(other, "got:again"));

  t.forget_output(flood);
  EXPECT_EQ(show(t.call("pty_kill", {{"id", flood}})), "ok null");
  ASSERT_TRUE(t.wait_exit(flood));
  t.forget_output(flood);
  ASSERT_TRUE(t.wait_exit(other));
}

TEST(PtyWrite, InputArrivesInOrder) {
  PtyApp t;
  // Echo is off so that the typed lines do not mix with the bracketed answers.
  const std::string id = t.sh("stty -echo; while read line; do echo \"[$line]\"; done");
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", id}, {"data", fmt::format("line{}\r", i)}}}})), "ok null");
    // Collected into one string and searched for as a whole, so a lost, doubled or swapped line
    // breaks the match. The terminal turns each "\n" of echo into "\r\n".
    expected += fmt::format("[line{}]\r\n", i);
  }
  ASSERT_TRUE(t.wait_output(id, "[line199]"));
  EXPECT_THAT(t.output(id), HasSubstr(expected));
}

TEST(PtyLifecycle, ManySessionsLeaveNothingBehind) {
  PtyApp t;
  // Taken after the application is built, so whatever it opened for itself belongs to the
  // baseline.
  const std::size_t fds = buildloft::testing::count_entries("/proc/self/fd");
  const std::size_t tasks = buildloft::testing::count_entries("/proc/self/task");
  std::vector<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    auto id = t.call("pty_spawn", {{"options", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}}}});
    ASSERT_TRUE(id) << id.error();
    ids.push_back(id->get<std::string>());
    // Killed right after the spawn, when the shell may hardly have started; this must work as well
    // as killing a settled one.
    EXPECT_EQ(show(t.call("pty_kill", {{"id", ids.back()}})), "ok null");
  }
  ASSERT_TRUE(PtyApp::wait_until(
      [&] {
        // Counts in place under the lock rather than through events(), which would copy the whole
        // list at each look.
        std::lock_guard lock(t.shell.mutex);
        return std::count_if(t.shell.events.begin(), t.shell.events.end(),
                             [](const auto& e) { return e.first == "pty-exit"; }) == 500;
      },
      std::chrono::seconds(60)));
  // A thread or descriptor that existed at the start may have ended since
  // (a worker going idle): nothing may be left beyond what was there.
  EXPECT_TRUE(PtyApp::wait_until(
      [&] {
        return buildloft::testing::count_entries("/proc/self/task") <= tasks &&
               buildloft::testing::count_entries("/proc/self/fd") <= fds;
      },
      std::chrono::seconds(60)))
      << buildloft::testing::count_entries("/proc/self/task") << " threads, "
      << buildloft::testing::count_entries("/proc/self/fd") << " descriptors";
  auto all = process::list_processes();
  ASSERT_TRUE(all);
  // A child that ended but was never reaped is still listed with this process as its parent, so
  // zombies are caught too.
  for (const auto& p : *all) EXPECT_NE(p.ppid, ::getpid()) << "child " << p.pid << " state " << p.state;
  // The total of 500 could hide one session with two exits and another with none.
  for (const auto& id : ids) EXPECT_EQ(t.exits(id).size(), 1u);
}

TEST(PtyWriteAgent, FindsTheAgentBelowTheShell) {
  PtyApp t;
  const auto folder = buildloft::testing::scratch_folder("pty");
  std::ofstream(folder / "main_agent.py") << "import time\nprint('agent-up', flush=True)\ntime.sleep(120)\n";
  const std::string py = python3();
  // Uses only single quotes inside, because the cases put it between double quotes.
  const std::string sleeper = "import time; print('agent-up', flush=True); time.sleep(120)";
  struct Case {
    std::string what;
    std::string agent;  // run by an intermediate sh below the session's shell
    bool found;
  };
  // Both the program and its arguments decide. python3 and node are taken with an agent's name on
  // the command line, in capitals too; node running vite is not, nor is a sh that carries
  // quorlenix-agent.
  const std::vector<Case> cases = {
      {"python3 -c with quorlenix-agent", py + " -c \"" + sleeper + "\" quorlenix-agent", true},
      {"node in capitals", "node -e \"console.log('agent-up'); setTimeout(() => {}, 120000)\" QUORLENIX-CLI AGENT", true},
      {"main_agent.py", py + " " + (folder / "main_agent.py").string(), true},
      {"a development server", "node -e \"console.log('agent-up'); setTimeout(() => {}, 120000)\" vite --port 5173", false},
      {"not an agent program", "sh -c \"echo agent-up; exec sleep 120\" quorlenix-agent", false},
  };
  for (const auto& c : cases) {
    // The command travels in a variable, so its quotes need no escaping here. The echo after each
    // command keeps both shells alive as parents; a shell may otherwise replace itself with its
    // last command, and the agent would no longer sit two levels down.
    const std::string id = t.sh("sh -c \"$AGENT\"; echo end", {{"env", {{"AGENT", c.agent + "; echo gone"}}}});
    ASSERT_TRUE(t.wait_output(id, "agent-up")) << c.what;
    auto answer = t.call("pty_write_agent", {{"payload", {{"id", id}, {"data", "brief-for-agent\r"}}}});
    if (c.found) {
      EXPECT_EQ(show(answer), "ok null") << c.what;
      // These agents sleep and never read, so what appears is the terminal's echo of the brief.
      EXPECT_TRUE(t.wait_output(id, "brief-for-agent")) << c.what;
    } else {
      EXPECT_EQ(show(answer),
                "error The Main Agent is not running. Start it successfully before sending a creative brief")
          << c.what;
    }
    EXPECT_EQ(show(t.call("pty_kill", {{"id", id}})), "ok null");
    ASSERT_TRUE(t.wait_exit(id));
  }
  // A bare shell.
  const std::string bare = t.sh("echo ready; sleep 120");
  ASSERT_TRUE(t.wait_output(bare, "ready"));
  EXPECT_EQ(show(t.call("pty_write_agent", {{"payload", {{"id", bare}, {"data", "x"}}}})),
            "error The Main Agent is not running. Start it successfully before sending a creative brief");
}

TEST(DefaultShell, EnvironmentThenPasswordDatabase) {
  PtyApp t;
  passwd* pw = ::getpwuid(::getuid());
  // A missing entry, a null shell and an empty one all fall back to /bin/sh. The text is copied
  // because getpwuid may reuse its storage at the next call.
  const std::string user_shell = pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  // SHELL is trimmed and then used if anything is left. Empty, blank, unset and not valid UTF-8
  // all lead to the user's entry in the password database.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/bin/zsh", "/bin/zsh"}, {"  /usr/bin/fish \t", "/usr/bin/fish"}, {"", user_shell}, {"   ", user_shell},
      {std::nullopt, user_shell}, {"\xFF/bin/bad", user_shell}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env;
    env.set("SHELL", value);
    EXPECT_EQ(show(t.call("default_shell")), "ok " + json(expected).dump()) << value.value_or("<unset>");
  }
}

// A brief goes to the agent as typed lines, each ended by "\r" (Enter), and
// several lines inside "{{{" / "}}}". Through a real terminal a line-reading
// agent gets each line once, and one in raw mode gets the bytes unchanged.
TEST(PtyWriteAgent, FramedBriefsArriveLineByLine) {
  PtyApp t;
  const auto folder = buildloft::testing::scratch_folder("pty", "brief");
  // Turns off echo but leaves line editing on, so the terminal still changes each "\r" to "\n" and
  // readline returns one typed line at a time.
  std::ofstream(folder / "lines.py") << R"py(import sys, termios
attrs = termios.tcgetattr(0)
attrs[3] &= ~termios.ECHO
termios.tcsetattr(0, termios.TCSANOW, attrs)
print('agent-up', flush=True)
block = None
while True:
    line = sys.stdin.readline()
    if not line:
        break
    line = line.rstrip('\n')
    if block is None and line == '{{{':
        block = []
    elif block is not None and line == '}}}':
        print('<block:' + '|'.join(block) + '>', flush=True)
        block = None
    elif block is not None:
        block.append(line)
    else:
        print('<line:' + line + '>', flush=True)
)py";
  // Raw mode stops that change, so the bytes arrive with their "\r" and the loop can wait for the
  // closing braces followed by it. Hex keeps the answer on one printable line.
  std::ofstream(folder / "raw.py") << R"py(import os, tty
tty.setraw(0)
print('agent-up', flush=True)
data = b''
while not data.endswith(b'}}}\r'):
    data += os.read(0, 4096)
print('<raw:' + data.hex() + '>', flush=True)
)py";
  auto hex = [](std::string_view s) {
    std::string out;
    // Unsigned, so that a byte from 0x80 up would still give two digits instead of a negative
    // number.
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  const std::string one = "just one line\r";
  // Traced through lines.py: the block collects four lines, the third of them empty, and joining
  // them with "|" gives the double bar in the expected text. The quotes and $HOME must come
  // through untouched, as no shell reads them.
  const std::string framed = "{{{\rfirst line\rsecond 'quoted' $HOME\r\rthird\r}}}\r";
  const std::string py = python3();

  // The scripts ignore the last argument. It is there for pty_write_agent, which has to recognise
  // the process by its command line.
  const std::string lines = t.sh("$PY \"$DIR/lines.py\" quorlenix-agent",
                                 {{"env", {{"PY", py}, {"DIR", folder.string()}}}});
  // Printed after the terminal mode is set, so the brief cannot arrive while echo is still on.
  ASSERT_TRUE(t.wait_output(lines, "agent-up"));
  for (const auto& brief : {one, framed})
    EXPECT_EQ(show(t.call("pty_write_agent", {{"payload", {{"id", lines}, {"data", brief}}}})), "ok null");
  ASSERT_TRUE(t.wait_output(lines, "<block:"));
  EXPECT_THAT(t.output(lines),
              HasSubstr("<line:just one line>\r\n<block:first line|second 'quoted' $HOME||third>\r\n"));

  const std::string raw = t.sh("$PY \"$DIR/raw.py\" quorlenix-agent", {{"env", {{"PY", py}, {"DIR", folder.string()}}}});
  ASSERT_TRUE(t.wait_output(raw, "agent-up"));
  EXPECT_EQ(show(t.call("pty_write_agent", {{"payload", {{"id", raw}, {"data", framed}}}})), "ok null");
  ASSERT_TRUE(t.wait_output(raw, "<raw:" + hex(framed) + ">"));
}

TEST(PtyRunningPrograms, IdleShellsCountNotJobsAndCommandsDo) {
  PtyApp t;
  // Each look asks the table anew. Use counts() where a shell still has to act on what was typed,
  // and count() alone where the number must already be right.
  const auto count = [&] { return t.table.running_programs(); };
  const auto counts = [&](std::size_t n) { return PtyApp::wait_until([&] { return count() == n; }); };
  const auto shell = [&](const char* program) {
    // No arguments, so the shell reads from its terminal and is interactive, unlike the sessions
    // of sh().
    auto id = t.call("pty_spawn", {{"options", {{"shell", program}, {"cols", 80}, {"rows", 24}}}});
    EXPECT_TRUE(id && id->is_string()) << show(id);
    return id ? id->get<std::string>() : std::string();
  };
  const auto type = [&](const std::string& id, const std::string& line) {
    EXPECT_EQ(show(t.call("pty_write", {{"payload", {{"id", id}, {"data", line}}}})), "ok null");
  };

  // Interactive shells waiting at their prompt run nothing.
  const std::string sh = shell("/bin/sh"), bash = shell("/bin/bash");
  // The terminal echoes the typed text with the sum unsolved, so "up-42" can only come from the
  // shell having run the line.
  for (const auto& id : {sh, bash}) type(id, "echo up-$((6 * 7))\r");
  ASSERT_TRUE(t.wait_output(sh, "up-42") && t.wait_output(bash, "up-42"));
  EXPECT_EQ(count(), 0u);

  // A job typed in runs in the foreground; a background job leaves the shell idle.
  type(sh, "sleep 1000\r");
  EXPECT_TRUE(counts(1));
  type(bash, "sleep 1000 &\r");
  type(bash, "echo fore-$((6 * 7))\r");
  ASSERT_TRUE(t.wait_output(bash, "fore-42"));
  // The one program is the sleep in sh. "fore-42" shows that bash has already started its
  // background job, so that job is known not to count.
  EXPECT_EQ(count(), 1u);
  type(bash, "fg\r");
  // `fg` brings the job to the foreground of its terminal, and it counts from then on.
  EXPECT_TRUE(counts(2));

  // Interrupted, the job ends and its shell is idle again.
  type(sh, "\x03");
  // The byte 0x03 is Ctrl-C: the terminal sends SIGINT to its foreground group, which is the sleep
  // and not the shell.
  EXPECT_TRUE(counts(1));
  type(bash, "\x03");
  EXPECT_TRUE(counts(0));

  // A session started as a command runs a program while it lives, in its
  // own group or not; ended or killed, it counts no more.
  const std::string command = t.sh("echo up; sleep 1000");
  ASSERT_TRUE(t.wait_output(command, "up"));
  EXPECT_EQ(count(), 1u);
  const std::string ending = t.sh("read line; exit 0");
  // Only a shell waiting in `read` runs here, yet it counts, because the session was started with
  // a command and not as a prompt.
  EXPECT_TRUE(counts(2));
  type(ending, "\r");
  ASSERT_TRUE(t.wait_exit(ending));
  EXPECT_TRUE(counts(1));
  EXPECT_EQ(show(t.call("pty_kill", {{"id", command}})), "ok null");
  // No wait: a killed session must be out of the count by the time the kill answers.
  EXPECT_EQ(count(), 0u);

  // A killed shell with a job counts no more either.
  type(sh, "sleep 1000\r");
  EXPECT_TRUE(counts(1));
  EXPECT_EQ(show(t.call("pty_kill", {{"id", sh}})), "ok null");
  EXPECT_EQ(count(), 0u);
}
