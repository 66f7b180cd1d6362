/*
 * Drives the application's start, tray, window close and exit against a fake shell that carries
 * nothing out. The shell records each call as text such as "exit:0" and keeps questions and their
 * answer handlers, so a test plays the user by invoking a handler. Setup installs the tray
 * handler; close and quit requests then either act at once or leave a question whose handler
 * decides later. Recorded calls pile up within a fixture, so a "not called" check has to come
 * before the step that makes the call. Terminals started here are real child processes, which the
 * tests that start them kill at the end.
 */
#include "app/shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty/pty.hpp"
#include "support/scratch.hpp"
#include "support/test_app.hpp"

namespace fs = std::filesystem;
using namespace buildloft;

namespace {

// An application on the fake shell, logging into a fresh runtime root.
struct ShellFixture : buildloft::testing::TestApp {
  buildloft::testing::ScratchRuntimeRoot scratch{"shell"};
  // Bound to a member of `scratch`, so it has to be declared after it.
  fs::path& root = scratch.root;

  // A name before :: is looked up among namespaces and types only, so the inherited member `app`
  // does not hide the namespace.
  ShellFixture() { app::register_commands(app); }

  // Reads the log afresh on each call; a missing file gives an empty list.
  std::vector<std::string> log_messages() {
    std::ifstream in(root / "logs" / "buildloft.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // Cuts at the first "] ", so a message holding the same two characters later stays whole. A
      // line without them is kept entire, and so shows up in a failed comparison.
      const auto end = line.find("] ");
      out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
  }
};

}  // namespace

TEST(Setup, FirstLaunchLogsInOrderAndBuildsTheTray) {
  ShellFixture f;
  ASSERT_TRUE(app::setup(f.app));
  // The whole list is compared, so an extra, missing or reordered line fails too.
  EXPECT_EQ(f.log_messages(), (std::vector<std::string>{"setup() start", "workspaces loaded", "settings loaded",
                                                        "main window found, visible=Ok(true)",
                                                        "after show(), visible=Ok(true)", "setup() end"}));
  EXPECT_TRUE(f.shell.called("show:main"));
  EXPECT_TRUE(f.shell.called("focus:main"));
  // Raising the window at launch does not unminimise it; the tray's "show" does.
  EXPECT_FALSE(f.shell.called("unminimize:main"));
  ASSERT_EQ(f.shell.tray.items.size(), 2u);
  EXPECT_EQ(f.shell.tray.items[0].id, "show");
  EXPECT_EQ(f.shell.tray.items[0].text, "Open Quorlenix Buildloft");
  EXPECT_EQ(f.shell.tray.items[1].id, "quit");
  EXPECT_EQ(f.shell.tray.items[1].text, "Quit Buildloft (stop local jobs)");
  EXPECT_EQ(f.shell.tray.tooltip.size(), 50u);
  EXPECT_EQ(f.shell.tray.icon_rgba.size(), 4096u);
  // `loaded` is guarded by this mutex. Declared after the fixture, the lock is released before the
  // fixture and its mutex are destroyed.
  std::lock_guard lock(f.modules.workspaces.mutex);
  EXPECT_TRUE(f.modules.workspaces.loaded);
}

// Two failures at once show which one counts: the missing window is only logged and setup goes on,
// while the tray's failure becomes its error, so "setup() end" is never written.
TEST(Setup, MissingMainWindowAndTrayFailure) {
  ShellFixture f;
  f.shell.windows.clear();
  f.shell.tray_fails = true;
  auto r = app::setup(f.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to create the tray icon");
  EXPECT_EQ(f.log_messages(), (std::vector<std::string>{"setup() start", "workspaces loaded", "settings loaded",
                                                        "main window NOT FOUND in setup()"}));
}

TEST(TrayAndClose, ItemsAndClosePolicy) {
  ShellFixture f;
  ASSERT_TRUE(app::setup(f.app));
  f.shell.tray_handler("show");
  EXPECT_TRUE(f.shell.called("unminimize:main"));
  // An unknown item id is ignored. It is tried before "quit", since a recorded "exit:0" would stay
  // recorded.
  f.shell.tray_handler("other");
  EXPECT_FALSE(f.shell.called("exit:0"));
  f.shell.tray_handler("quit");
  EXPECT_TRUE(f.shell.called("exit:0"));

  // Nothing enabled or active: closing main ends the application.
  ShellFixture g;
  // True means the close was dealt with here, even when that meant ending the application.
  EXPECT_TRUE(app::handle_main_window_close(g.app, "main", platform::WindowEvent::CloseRequested));
  EXPECT_TRUE(g.shell.called("exit:0"));
  EXPECT_FALSE(g.shell.called("hide:main"));
  // Other windows are not governed by the policy.
  ShellFixture h;
  EXPECT_FALSE(app::handle_main_window_close(h.app, "social-console", platform::WindowEvent::CloseRequested));
  // The window label is compared with its letter case: "Main" is not the main window.
  EXPECT_FALSE(app::handle_main_window_close(h.app, "Main", platform::WindowEvent::CloseRequested));
  EXPECT_TRUE(h.shell.calls.empty());
}

// Starts a terminal session running a command: a program that an exit ends.
std::string start_command(ShellFixture& f) {
  // The long sleep keeps the session counted as a running program for as long as a test needs it.
  json options = {{"shell", "/bin/sh"}, {"args", {"-c", "sleep 1000"}}, {"cols", 80}, {"rows", 24}};
  auto id = f.call("pty_spawn", {{"options", options}});
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed spawn is reported
  // here and an empty id returned.
  EXPECT_TRUE(id && id->is_string()) << buildloft::testing::show(id);
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

TEST(TrayAndClose, AnExitThatWouldEndRunningProgramsAsksFirst) {
  ShellFixture f;
  ASSERT_TRUE(app::setup(f.app));
  const auto close_main = [&] {
    EXPECT_TRUE(app::handle_main_window_close(f.app, "main", platform::WindowEvent::CloseRequested));
  };
  const auto answer = [&](std::string_view choice) {
    // Copied out first, so the callable outlives any change that handling the answer makes to the
    // list.
    auto on_answer = f.shell.answers.back();
    on_answer(choice);
  };
  const std::string running = start_command(f);
  ASSERT_EQ(f.table.running_programs(), 1u);

  close_main();
  ASSERT_EQ(f.shell.questions.size(), 1u);
  // A reference into the list, read only before the loop below adds further questions.
  const platform::Question& q = f.shell.questions[0];
  EXPECT_EQ(q.parent, "main");
  EXPECT_EQ(q.title, "Close Buildloft?");
  EXPECT_EQ(q.heading, "Close Buildloft?");
  EXPECT_EQ(q.detail, "1 terminal is still running a program");
  ASSERT_EQ(q.choices.size(), 2u);
  EXPECT_EQ(q.choices[0].id, "cancel");
  EXPECT_EQ(q.choices[0].text, "_Cancel");
  EXPECT_EQ(q.choices[1].id, "close");
  EXPECT_EQ(q.choices[1].text, "C_lose");
  EXPECT_EQ(q.default_choice, "cancel");
  // Nothing happens until it is answered, and a second close asks no second question.
  close_main();
  f.shell.tray_handler("quit");
  EXPECT_EQ(f.shell.questions.size(), 1u);
  EXPECT_FALSE(f.shell.called("exit:0"));
  EXPECT_FALSE(f.shell.called("hide:main"));

  // Cancel, or the box closed otherwise: the program and its terminal go on.
  for (std::string_view kept : {"cancel", ""}) {
    answer(kept);
    EXPECT_FALSE(f.shell.called("exit:0")) << kept;
    EXPECT_FALSE(f.shell.called("hide:main")) << kept;
    EXPECT_EQ(f.table.running_programs(), 1u);
    // Asks anew, which works only if the previous answer cleared the pending question. One
    // question before the loop and one per round make the 3 expected below.
    close_main();
  }
  ASSERT_EQ(f.shell.questions.size(), 3u);
  answer("close");
  EXPECT_TRUE(f.shell.called("exit:0"));
  // The fake shell's exit ends nothing, so the sleeping child has to be killed here.
  pty::kill_all_pty_sessions(f.modules.pty_sessions);
}

TEST(TrayAndClose, TheTraysQuitAsksTheSameAndKeepingRunningAsksNothing) {
  ShellFixture f;
  ASSERT_TRUE(app::setup(f.app));
  start_command(f);
  start_command(f);
  f.shell.tray_handler("quit");
  ASSERT_EQ(f.shell.questions.size(), 1u);
  EXPECT_EQ(f.shell.questions[0].heading, "Close Buildloft?");
  EXPECT_EQ(f.shell.questions[0].detail, "2 terminals are still running programs");
  f.shell.answers.back()("cancel");
  EXPECT_FALSE(f.shell.called("exit:0"));
  f.shell.tray_handler("quit");
  f.shell.answers.back()("close");
  EXPECT_TRUE(f.shell.called("exit:0"));

  // While publishing keeps the program running, closing only hides main:
  // nothing ends, so nothing is asked.
  ShellFixture g;
  bool publishing = true;
  // The predicate captures the local by reference, so flipping the variable changes the policy the
  // next time it is consulted.
  g.table.keep_running_while([&] { return publishing; });
  start_command(g);
  EXPECT_TRUE(app::handle_main_window_close(g.app, "main", platform::WindowEvent::CloseRequested));
  EXPECT_TRUE(g.shell.called("hide:main"));
  EXPECT_TRUE(g.shell.questions.empty());
  // Publishing switched off meanwhile: the answer meets the policy as it stands then.
  publishing = false;
  EXPECT_TRUE(app::handle_main_window_close(g.app, "main", platform::WindowEvent::CloseRequested));
  ASSERT_EQ(g.shell.questions.size(), 1u);
  publishing = true;
  // The first close already recorded "hide:main"; without clearing it the check below would pass
  // whatever the answer did.
  g.shell.calls.clear();
  g.shell.answers.back()("close");
  EXPECT_TRUE(g.shell.called("hide:main"));
  EXPECT_FALSE(g.shell.called("exit:0"));
  for (auto* fixture : {&f, &g}) pty::kill_all_pty_sessions(fixture->modules.pty_sessions);
}

// Two requests while one question shows: the answer confirms the stronger.
// The page's Quit asks the same question as the tray's.
TEST(TrayAndClose, WhileTheQuestionShowsTheStrongerRequestWins) {
  struct Case {
    std::vector<std::string> requests;  // "close", "tray" or "page", in order
    // The policy's value when the answer arrives; while the requests are made it is false in every
    // row.
    bool publishing;
    std::string_view answer;
    bool exits, hides;
  };
  // A quit exits even while publishing, whereas a close then only hides. So {"close", "tray"} and
  // {"tray", "close"} both exit, as a later close does not weaken an earlier quit, but {"close",
  // "close"} hides. A "cancel" or empty answer drops every request.
  const Case cases[] = {
      {{"close", "tray"}, true, "close", true, false},  {{"tray", "close"}, true, "close", true, false},
      {{"close", "page"}, true, "close", true, false},  {{"page"}, true, "close", true, false},
      {{"page", "tray"}, false, "close", true, false},  {{"close", "close"}, true, "close", false, true},
      {{"close"}, false, "close", true, false},         {{"close", "tray"}, true, "cancel", false, false},
      {{"page", "close"}, true, "", false, false},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& r : c.requests) name += r + " ";
    SCOPED_TRACE(name + (c.publishing ? "publishing, " : "") + "answered " + std::string(c.answer));
    ShellFixture f;
    ASSERT_TRUE(app::setup(f.app));
    // Must start false: with publishing on, a close would hide at once and no question would
    // appear.
    bool publishing = false;
    f.table.keep_running_while([&] { return publishing; });
    start_command(f);
    for (const std::string& request : c.requests) {
      if (request == "close")
        EXPECT_TRUE(app::handle_main_window_close(f.app, "main", platform::WindowEvent::CloseRequested));
      else if (request == "tray")
        f.shell.tray_handler("quit");
      else
        EXPECT_EQ(buildloft::testing::show(f.call("ecosystem_quit")), "ok null");
    }
    ASSERT_EQ(f.shell.questions.size(), 1u);
    EXPECT_EQ(f.shell.questions[0].heading, "Close Buildloft?");
    EXPECT_EQ(f.shell.questions[0].detail, "1 terminal is still running a program");
    EXPECT_FALSE(f.shell.called("exit:0"));
    publishing = c.publishing;
    f.shell.answers.back()(c.answer);
    EXPECT_EQ(f.shell.called("exit:0"), c.exits);
    EXPECT_EQ(f.shell.called("hide:main"), c.hides);
    // Answered, the next question is the next request's alone: a close that
    // publishing then keeps running only hides.
    if (!c.exits) {
      // Off so that the close asks, then on again before the answer. Had the quit from a row such
      // as {"page", "close"} survived its dismissal, this answer would exit instead of hiding.
      publishing = false;
      EXPECT_TRUE(app::handle_main_window_close(f.app, "main", platform::WindowEvent::CloseRequested));
      ASSERT_EQ(f.shell.questions.size(), 2u);
      publishing = true;
      f.shell.answers.back()("close");
      EXPECT_FALSE(f.shell.called("exit:0"));
      EXPECT_TRUE(f.shell.called("hide:main"));
    }
    pty::kill_all_pty_sessions(f.modules.pty_sessions);
  }
}

TEST(TrayAndClose, RunningProgramsText) {
  // The count changes both nouns and the verb.
  EXPECT_EQ(app::running_programs_text(1), "1 terminal is still running a program");
  EXPECT_EQ(app::running_programs_text(2), "2 terminals are still running programs");
  EXPECT_EQ(app::running_programs_text(12), "12 terminals are still running programs");
}

TEST(Exit, KillingSessionsWithNoneOpenIsNoError) {
  ShellFixture f;
  // Runs without setup or any spawned session; the test passes when the call simply returns.
  pty::kill_all_pty_sessions(f.modules.pty_sessions);
  SUCCEED();
}

// The two keys are judged differently. `enabled` counts only as the JSON boolean true, not as
// "true" or 1, while `active` counts as soon as it is present and not null, so even false or {}
// keeps the program running. Absent keys and a summary that is no object keep nothing running.
TEST(TrayAndClose, OnlyEnabledTrueOrAnActivePhaseKeepsRunning) {
  const struct {
    const char* summary;
    bool keep;
  } cases[] = {
      {R"({"enabled": false, "active": null})", false},
      {R"({"enabled": true, "active": null})", true},
      {R"({"enabled": "true", "active": null})", false},
      {R"({"enabled": 1})", false},
      {R"({})", false},
      {R"({"enabled": false, "active": "uploading"})", true},
      {R"({"enabled": false, "active": false})", true},
      {R"({"enabled": null, "active": {}})", true},
      {R"([])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::keep_running_on_close(json::parse(c.summary)), c.keep) << c.summary;
  // A summary that could not be read does not hold the program open either.
  EXPECT_FALSE(app::keep_running_on_close(fail("Local publication state is too large.")));
}
