// The Helmsman account in the real Secret Service (gnome-keyring in the test session).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "assistant/assistant.hpp"
#include "command/table.hpp"
#include "core/vault.hpp"
#include "support/fake_shell.hpp"
#include "support/https_fake.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::assistant;
using namespace buildloft::testing;

namespace {

// Runs login and disconnect through the command table, with the fake server giving tokens of
// chosen lengths, to find the exact size at which the vault refuses an account.
TEST(AssistantKeyring, AnAccountBeyondTheVaultsLimitKeepsTheOldOne) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run inside dbus-run-session)";
  LibsecretBackend backend{std::string(kByokVaultService)};
  // A session bus can exist without a Secret Service behind it, so a trial lookup decides whether
  // the test can run.
  if (!backend.lookup("buildloft-probe")) GTEST_SKIP() << "no Secret Service on the session bus";
  SecretVault vault(backend);
  FakeShell shell;
  command::Host host{shell, vault};
  command::Table table{host};
  const fs::path data = scratch_folder("assistant_keyring");
  auto a = register_assistant(table, {.data_dir = [data] { return std::optional<fs::path>(data); }});
  HttpsFake fake{{"helmsman.quorlenix.io"}};
  ASSERT_TRUE(fake.start());
  LoopbackRoutes routes({&fake});
  // Scripts the server's reply with the given token, then issues the command as the main window
  // would, and returns "ok" or the error text.
  auto login = [&](const std::string& token) {
    fake.on("POST", "/api/auth/login",
            FakeAnswer{.body = json{{"token", token}, {"user", {{"user_id", "u1"}, {"email", "a@b.c"}}}}.dump()});
    platform::Call c;
    c.command = "assistant_login";
    c.args = {{"email", "a@b.c"}, {"password", "pw"}};
    c.caller = {"main", "buildloft://localhost/index.html"};
    auto r = table.run_now(c);
    return r ? std::string("ok") : r.error();
  };
  ASSERT_EQ(login("tok-first"), "ok");
  // {"token":"…","user_id":"u1","email":"a@b.c"} is 43 units besides the token.
  EXPECT_EQ(login(std::string(1280 - 43, 't')), "ok");
  // This token has 1,238 characters, which with the other 43 units makes 1,281, one over the
  // limit; the login before it came to exactly 1,280.
  EXPECT_EQ(login(std::string(1280 - 42, 't')), kVaultUpdateFailed);
  auto account = a->store.load_helmsman_account();
  ASSERT_TRUE(account && *account);
  // The failed login must leave the previous token in place, neither removed nor cut short.
  EXPECT_EQ((*account)->token, std::string(1280 - 43, 't'));

  platform::Call d;
  d.command = "assistant_disconnect";
  d.caller = {"main", "buildloft://localhost/index.html"};
  EXPECT_TRUE(table.run_now(d));
  // After disconnecting, the load succeeds but holds no account, which differs from a load that
  // fails.
  EXPECT_FALSE(*a->store.load_helmsman_account());
  table.finish();
  fake.stop();
}

}  // namespace
