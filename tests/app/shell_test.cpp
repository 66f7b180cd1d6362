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
  fs::path& root = scratch.root;

  ShellFixture() { app::register_commands(app); }

  std::vector<std::string> log_messages() {
    std::ifstream in(root / "logs" / "buildloft.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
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
  EXPECT_EQ(f.log_messages(), (std::vector<std::string>{"setup() start", "workspaces loaded", "settings loaded",
                                                        "main window found, visible=Ok(true)",
                                                        "after show(), visible=Ok(true)", "setup() end"}));
  EXPECT_TRUE(f.shell.called("show:main"));
  EXPECT_TRUE(f.shell.called("focus:main"));
  EXPECT_FALSE(f.shell.called("unminimize:main"));
  ASSERT_EQ(f.shell.tray.items.size(), 2u);
  EXPECT_EQ(f.shell.tray.items[0].id, "show");
  EXPECT_EQ(f.shell.tray.items[0].text, "Open Quorlenix Buildloft");
  EXPECT_EQ(f.shell.tray.items[1].id, "quit");
  EXPECT_EQ(f.shell.tray.items[1].text, "Quit Buildloft (stop local jobs)");
  EXPECT_EQ(f.shell.tray.tooltip.size(), 50u);
  EXPECT_EQ(f.shell.tray.icon_rgba.size(), 4096u);
  std::lock_guard lock(f.modules.workspaces.mutex);
  EXPECT_TRUE(f.modules.workspaces.loaded);
}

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
  f.shell.tray_handler("other");
  EXPECT_FALSE(f.shell.called("exit:0"));
  f.shell.tray_handler("quit");
  EXPECT_TRUE(f.shell.called("exit:0"));

  // Nothing enabled or active: closing main ends the application.
  ShellFixture g;
  EXPECT_TRUE(app::handle_main_window_close(g.app, "main", platform::WindowEvent::CloseRequested));
  EXPECT_TRUE(g.shell.called("exit:0"));
  EXPECT_FALSE(g.shell.called("hide:main"));
  // Other windows are not governed by the policy.
  ShellFixture h;
  EXPECT_FALSE(app::handle_main_window_close(h.app, "social-console", platform::WindowEvent::CloseRequested));
  EXPECT_FALSE(app::handle_main_window_close(h.app, "Main", platform::WindowEvent::CloseRequested));
  EXPECT_TRUE(h.shell.calls.empty());
}

TEST(Exit, KillingSessionsWithNoneOpenIsNoError) {
  ShellFixture f;
  pty::kill_all_pty_sessions(f.modules.pty_sessions);
  SUCCEED();
}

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
  EXPECT_FALSE(app::keep_running_on_close(fail("Local publication state is too large.")));
}
