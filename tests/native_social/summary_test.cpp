/*
 * Checks how the stored device state becomes the console's summary, and what else follows from
 * that state: whether closing the main window hides it or exits, and whether setup opens the
 * console window. The first test hands JSON straight to summarize_social_state. The others go
 * through the state file in private folders and read the result back from the fake shell's
 * windows, calls and log. The state has to be stored before the call under test, and the close and
 * setup tables build a fresh Program per case so that nothing carries over.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/shell.hpp"
#include "native_social/native_social.hpp"
#include "native_social/social_support.hpp"
#include "support/test_app.hpp"

using namespace buildloft;
using namespace buildloft::native_social;
using buildloft::testing::put_file;

namespace {

// The whole program on the fake shell, with private folders.
struct Program : buildloft::testing::TestApp {
  // Built after the TestApp base and before runtime, so the private folders are in place when the
  // constructor body registers the commands.
  buildloft::testing::SocialFolders folders;
  buildloft::testing::ScratchRuntimeRoot runtime{"native_social_runtime"};
  Program() { app::register_commands(app); }

  void store(const std::string& state) { put_file(folders.state_file(), state); }
  // Cuts each log line after its first "] ", so "[x] setup() end" would give "setup() end" and the
  // comparison ignores the prefix. Every line is expected to carry that marker. A missing log
  // gives an empty list.
  std::vector<std::string> log_messages() {
    std::ifstream in(runtime.root / "logs" / "buildloft.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }
};

}  // namespace

TEST(SocialSummary, WhatTheSummaryTakesFromTheState) {
  std::string sixty = "[";
  for (int i = 0; i < 60; ++i) sixty += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + "}";
  sixty += "]";
  // Wrong types fall back to the defaults instead of failing: only a real true enables, so "true"
  // as text does not. Any pairing value but null counts as paired, even false. Accounts come out
  // in binding key order, a-1 before b-2, and a history entry that is no object, like the 5, still
  // takes a row of nulls.
  struct Case {
    std::string state;
    std::string summary;  // the members that differ from an empty state's
  } cases[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"("text")", "{}"},
      {R"({"scheduleEnabled":"true"})", "{}"},
      {R"({"scheduleEnabled":true,"pairing":{"device_id":"d"}})", R"({"enabled":true,"paired":true})"},
      {R"({"pairing":null,"activePublication":null})", "{}"},
      {R"({"pairing":false,"activePublication":{"phase":"ready"}})", R"({"active":"ready","paired":true})"},
      {R"({"activePublication":{"phase":{"step":2}}})", R"({"active":{"step":2}})"},
      {R"({"activePublication":{"job":{}}})", "{}"},
      {R"({"workerStatus":{"at":1,"status":"connected","message":"ok"}})",
       R"({"worker":{"at":1,"message":"ok","status":"connected"}})"},
      {R"({"bindings":{"b-2":{"account_id":"2","platform":"x"},"a-1":{"account_id":"1","identity":"@a","display_name":"A","platform":"instagram","tabId":7}}})",
       R"({"accounts":[{"id":"1","identity":"@a","name":"A","platform":"instagram"},{"id":"2","identity":null,"name":null,"platform":"x"}]})"},
      {R"({"bindings":[1]})", "{}"},
      {R"({"publicationHistory":[{"id":"p","status":"published","payload":{"platform":"tiktok","caption":"c"},"post_url":"https://u","result":{"m":1},"tabId":3},5]})",
       R"({"history":[{"caption":"c","id":"p","message":{"m":1},"platform":"tiktok","status":"published","url":"https://u"},{"caption":null,"id":null,"message":null,"platform":null,"status":null,"url":null}]})"},
      {R"({"publicationHistory":{"id":1}})", "{}"},
  };
  const json empty = json::parse(
      R"({"accounts":[],"active":null,"enabled":false,"history":[],"paired":false,"running":false,"supported":true,"worker":null})");
  for (const Case& c : cases) {
    // update() replaces whole top-level members, so every member a case leaves out is also checked
    // to have kept its default.
    json expected = empty;
    expected.update(json::parse(c.summary));
    EXPECT_EQ(summarize_social_state(json::parse(c.state), false, true), expected) << c.state;
  }
  // Both flags are the reverse of the table's, which shows they are passed through. Of the 60
  // entries the first 50 stay, in stored order: ids 0 to 49.
  const json many = summarize_social_state(json{{"publicationHistory", json::parse(sixty)}}, true, false);
  ASSERT_EQ(many["history"].size(), 50u);
  EXPECT_EQ(many["history"][0]["id"], 0);
  EXPECT_EQ(many["history"][49]["id"], 49);
  EXPECT_EQ(many["running"], true);
  EXPECT_EQ(many["supported"], false);
}

TEST(SocialSummary, ReadFromTheFileAndTheConsoleWindow) {
  Program p;
  // No state file exists yet, and that counts as an empty state, not as an error.
  auto s = social_worker_summary(*p.modules.social);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["running"], false);
  // The label is added straight to the fake shell: running depends on the window being there, not
  // on how it was opened.
  p.shell.windows.push_back("social-console");
  EXPECT_EQ(social_worker_summary(*p.modules.social)->at("running"), true);
  // The JSON breaks off in the middle. Unlike a missing file, this must give an error and not a
  // summary of defaults.
  p.store(R"({"inbox":[)");
  s = social_worker_summary(*p.modules.social);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Local publication state needs recovery; automatic publishing is paused.");
}

TEST(SocialSummary, ClosingMainFollowsTheWorker) {
  struct Case {
    const char* state;  // nullptr: no file
    bool hides;
  } cases[] = {
      {nullptr, false},
      {R"({"scheduleEnabled":true})", true},
      {R"({"scheduleEnabled":"true"})", false},
      {R"({"activePublication":{"phase":"posting"}})", true},
      {R"({"activePublication":{}})", false},
      {R"({"scheduleEnabled":true,"inbox":[)", false},
  };
  for (const Case& c : cases) {
    Program p;
    if (c.state) p.store(c.state);
    // The close is reported as handled in both outcomes; only the shell calls tell hiding from
    // exiting. The broken file exits although its text says the schedule is on.
    EXPECT_TRUE(app::handle_main_window_close(p.app, "main", platform::WindowEvent::CloseRequested));
    EXPECT_EQ(p.shell.called("hide:main"), c.hides) << (c.state ? c.state : "none");
    EXPECT_EQ(p.shell.called("exit:0"), !c.hides) << (c.state ? c.state : "none");
  }
  // Switched off later: the next close exits.
  Program p;
  // One Program is closed twice here, so the second close must read the file again and not reuse
  // the earlier answer.
  p.store(R"({"scheduleEnabled":true})");
  EXPECT_TRUE(app::handle_main_window_close(p.app, "main", platform::WindowEvent::CloseRequested));
  EXPECT_FALSE(p.shell.called("exit:0"));
  p.store(R"({"scheduleEnabled":false})");
  EXPECT_TRUE(app::handle_main_window_close(p.app, "main", platform::WindowEvent::CloseRequested));
  EXPECT_TRUE(p.shell.called("exit:0"));
}

TEST(SocialSummary, SetupRecoversTheWorkerHidden) {
  struct Case {
    const char* state;
    bool opens;
    const char* logged;  // the recovery line, if any
  } cases[] = {
      {nullptr, false, nullptr},
      {R"({"scheduleEnabled":true})", true, nullptr},
      {R"({"scheduleEnabled":1})", false, nullptr},
      {R"({"activePublication":{"phase":"ready"},"scheduleEnabled":false})", true, nullptr},
      {R"({"activePublication":null})", false, nullptr},
      {R"([true])", false, nullptr},
      {R"({"scheduleEnabled":tr)", false,
       "Worker recovery: Local publication state needs recovery; automatic publishing is paused."},
  };
  for (const Case& c : cases) {
    Program p;
    if (c.state) p.store(c.state);
    // Setup succeeds even with an unreadable state; the failure only reaches the log.
    ASSERT_TRUE(app::setup(p.app));
    EXPECT_EQ(p.shell.has_window("social-console"), c.opens) << (c.state ? c.state : "none");
    // The recovered console is the one window created, and it is neither created visible nor shown
    // afterwards.
    if (c.opens) {
      ASSERT_EQ(p.shell.configs.size(), 1u);
      EXPECT_FALSE(p.shell.configs[0].visible);
      EXPECT_FALSE(p.shell.called("show:social-console"));
    }
    std::vector<std::string> expected{"setup() start",        "workspaces loaded", "settings loaded",
                                      "main window found, visible=Ok(true)", "after show(), visible=Ok(true)"};
    // The recovery line belongs between showing the main window and the end of setup, and the
    // whole log is compared, so an extra or misplaced line fails too.
    if (c.logged) expected.emplace_back(c.logged);
    expected.emplace_back("setup() end");
    EXPECT_EQ(p.log_messages(), expected) << (c.state ? c.state : "none");
  }
  // An existing console is left as it is.
  Program p;
  p.store(R"({"scheduleEnabled":true})");
  p.shell.windows.push_back("social-console");
  ASSERT_TRUE(recover_social_worker(*p.modules.social));
  EXPECT_TRUE(p.shell.configs.empty());
  EXPECT_TRUE(p.shell.calls.empty());
}
