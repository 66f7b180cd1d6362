/*
 * Checks the account commands at the command table: which callers they answer, and how the sign-in
 * window is shared and closed. AuthApp registers the commands with an in-memory account store, so
 * a test can seed a session and look at it afterwards without going through a command.
 */
#include <gtest/gtest.h>

#include <future>

#include "ecosystem_auth/ecosystem_auth.hpp"
#include "support/test_app.hpp"

using namespace buildloft;
using namespace buildloft::testing;

namespace {

// Commands are registered before the table is opened. The store is handed over by address, so the
// commands and the test work on the same entries.
struct AuthApp : TestApp {
  MemoryBackend account;
  AuthApp() {
    ecosystem_auth::register_ecosystem_auth(table, {.account_store = &account});
    table.open();
  }
};

}  // namespace

TEST(EcosystemAuthCommands, AnswerOnlyTheMainWindow) {
  AuthApp app;
  // Gives disconnect something to remove, so a call that slipped past the caller check would show
  // up below.
  app.account.put("portal-session", "t");
  for (const char* command : {"ecosystem_sign_in", "ecosystem_account", "ecosystem_disconnect", "ecosystem_wallet"}) {
    SCOPED_TRACE(command);
    // Each caller is wrong in one respect: the first has a program address but another window's
    // label, the second has the main label but a web address. Both parts therefore have to match.
    for (platform::Caller caller : {platform::Caller{"social-console", "buildloft://localhost/social/index.html"},
                                    platform::Caller{"main", "https://portal.quorlenix.io/"}}) {
      platform::Call c;
      c.command = command;
      c.caller = caller;
      EXPECT_EQ(show(app.table.run_now(c)), "error Open this action in Buildloft.");
    }
  }
  // The refusal must come before any effect, so the session is still stored and no window was
  // opened.
  EXPECT_EQ(app.account.peek("portal-session"), "t");
  EXPECT_TRUE(app.shell.configs.empty());
}

TEST(EcosystemAuthCommands, TwoSignInsAtOnceOpenOneWindow) {
  AuthApp app;
  // The async policy gives each call its own thread, so they can overlap; the default policy could
  // put both off until get() and run them in turn.
  auto first = std::async(std::launch::async, [&] { return app.through_page("ecosystem_sign_in"); });
  auto second = std::async(std::launch::async, [&] { return app.through_page("ecosystem_sign_in"); });
  EXPECT_EQ(show(first.get()), "ok null");
  EXPECT_EQ(show(second.get()), "ok null");
  // Whichever call comes first creates the window, and the other must settle for focusing it.
  ASSERT_EQ(app.shell.configs.size(), 1u);
  EXPECT_EQ(app.shell.configs[0].label, "ecosystem-sign-in");
  EXPECT_TRUE(app.shell.called("focus:ecosystem-sign-in"));

  // Disconnect closes the window and answers null without a session.
  EXPECT_EQ(show(app.through_page("ecosystem_disconnect")), "ok null");
  EXPECT_FALSE(app.shell.has_window("ecosystem-sign-in"));
  EXPECT_EQ(show(app.through_page("ecosystem_account")), R"(ok {"authenticated":false})");
}
