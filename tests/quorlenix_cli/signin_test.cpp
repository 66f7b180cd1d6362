/*
 * Runs sign-in, interactive sign-in and sign-out against a fixture tool that acts out a named
 * scenario and records what it was given. A test picks the scenario with tool(), calls the command
 * with that path, then reads the recordings the tool left beside itself. Together they pin how the
 * password travels, which text each outcome answers, that a hanging tool is killed with its
 * children, and that sign-out deletes the credential files. After every test TearDown also checks
 * that no run folder is left.
 */
#include "quorlenix_cli/signin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/process/identity.hpp"
#include "core/process/process_support.hpp"
#include "core/runtime_area.hpp"
#include "quorlenix_cli/credentials.hpp"
#include "quorlenix_cli/cli_support.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "support/files.hpp"
#include "support/user_app.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::quorlenix_cli;
using namespace buildloft::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Without the "error " prefix that show() adds, so the tests put it in front themselves.
constexpr const char* kInstallText = "Quorlenix CLI not found. Install it from: https://releases.quorlenix.io/#product-cli";

// NUL-separated words of a recording.
std::vector<std::string> words(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = read_bytes(file);
  std::size_t start = 0;
  // Each word ends with a NUL, so "login\0-e\0" gives two words. Empty words are kept, and text
  // after the last NUL is dropped.
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(text.substr(start, nul - start));
  return out;
}

// Polls for up to a minute, 6000 times 10 ms, because the terminal goes on running after the
// command has answered. The final check makes a timeout return false.
bool wait_for_file(const fs::path& file) {
  for (int i = 0; i < 6000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(file);
}

class SignIn : public ::testing::Test {
 protected:
  // PATH names an empty folder: no tool is installed unless a test puts one somewhere.
  UserApp app{"quorlenix_cli_signin", SearchPath::Empty};
  // Holds both the tool's inputs (scenario, expected) and its recordings (stdin, argv,
  // environment).
  fs::path tool_dir = app.user_dir / "tools";
  fs::path home = app.user_dir / "home";
  fs::path config = app.user_dir / "config";

  void SetUp() override {
    // Cleared before and after each test, so that a tool found in one is not answered from the
    // cache in another.
    clear_cli_discovery_cache();
    register_cli_account_commands(app.table);
  }
  void TearDown() override {
    clear_cli_discovery_cache();
    // No run folder outlives its sign-in.
    EXPECT_THAT(names_in(app.scratch.root / "runs"), IsEmpty());
  }

  // Returns the path to pass as cliPath. A second call reuses the same folder and replaces the
  // scenario, so only the latest one is in force.
  std::string tool(const std::string& scenario) {
    const fs::path t = install_fixture("quorlenix", tool_dir, "quorlenix");
    write_bytes(tool_dir / "scenario", scenario + "\n");
    return t.string();
  }
};

}  // namespace

TEST_F(SignIn, PasswordGoesOnlyToStandardInput) {
  struct Case {
    const char* name;
    const char* email;
    std::string password;
    std::string expected_password;  // what the tool accepts
    std::string answer;             // "ok <text>" or "error <text>"
  };
  // The email is trimmed and the password is not: three blanks reach the tool as three blanks. The
  // quotes and the $(id) in the first password would come out changed if a shell read them.
  const Case cases[] = {
      {"success", "  someone@example.com \t", "s3cret $(id) 'x' \"y\"", "s3cret $(id) 'x' \"y\"",
       "ok \"Contacting the service...\\n  Logged In Successfully as someone@example.com\""},
      {"blank password sent as it is", "someone@example.com", "   ", "   ",
       "ok \"Contacting the service...\\n  Logged In Successfully as someone@example.com\""},
      {"wrong password", "someone@example.com", "wrong-one", "right-one", "error Invalid email or password"},
  };
  const std::string cli = tool("check");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool compares against this file, so the last row fails only because "wrong-one" differs
    // from "right-one".
    write_bytes(tool_dir / "expected", c.expected_password + "\n");
    const auto answer =
        app.call("quorlenix_login", {{"cliPath", cli}, {"email", c.email}, {"password", c.password}});
    EXPECT_EQ(show(answer), c.answer);
    // The password is sent as a single line, with one newline added at its end.
    EXPECT_EQ(read_bytes(tool_dir / "stdin"), c.password + "\n");
    EXPECT_THAT(words(tool_dir / "argv"), ElementsAre("login", "-e", "someone@example.com"));
    // The password is in no argument, no variable and no log line.
    EXPECT_THAT(read_bytes(tool_dir / "argv"), Not(HasSubstr(c.password)));
    EXPECT_THAT(read_bytes(tool_dir / "environment"), Not(HasSubstr(c.password)));
    EXPECT_THAT(read_bytes(app.log), Not(HasSubstr(c.password)));
    // The tool's temporary folders lay in a login run of the runtime area.
    const std::string env = read_bytes(tool_dir / "environment");
    // Matches the path only up to "login-", which leaves the rest of the run folder's name open.
    EXPECT_THAT(env, HasSubstr("TMPDIR='" + (app.scratch.root / "runs" / "login-").string()));
    EXPECT_THAT(env, HasSubstr("QUORLENIX_SOURCE_PRODUCT_ID='quorlenix-buildloft'"));
  }
}

TEST_F(SignIn, FailuresAnswerTheToolsLastLineOrTheFixedText) {
  struct Case {
    const char* scenario;
    std::string answer;
  };
  // A tool that prints nothing gets the fixed text; otherwise its own last line becomes the error.
  const Case cases[] = {
      {"silent", "error Login failed. Check your email and password and try again."},
      {"no-marker", "error Two-factor code required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string cli = tool(c.scenario);
    EXPECT_EQ(show(app.call("quorlenix_login", {{"cliPath", cli}, {"email", "a@b.c"}, {"password", "pw"}})),
              c.answer);
    EXPECT_EQ(read_bytes(tool_dir / "stdin"), "pw\n");
  }
}

TEST_F(SignIn, InputIsCheckedBeforeTheToolIsLookedFor) {
  // No tool anywhere: the input checks come first, then the install hint.
  EXPECT_EQ(show(app.call("quorlenix_login", {{"email", " \t "}, {"password", "pw"}})), "error Email is required.");
  // Only a truly empty password is refused; one made of blanks is accepted and sent.
  EXPECT_EQ(show(app.call("quorlenix_login", {{"email", "a@b.c"}, {"password", ""}})),
            "error Password is required.");
  EXPECT_EQ(show(app.call("quorlenix_login", {{"email", "a@b.c"}, {"password", "pw"}})),
            std::string("error ") + kInstallText);
  EXPECT_EQ(show(app.call("launch_quorlenix_login")), std::string("error ") + kInstallText);
  // A missing key is a decoding error that names the key, not the "Password is required." answer.
  EXPECT_THAT(show(app.call("quorlenix_login", {{"email", "a@b.c"}})),
              HasSubstr("command quorlenix_login missing required key password"));
}

TEST_F(SignIn, HangingToolIsKilledWithItsTreeAtTheLimit) {
  const std::string cli = tool("hang");
  // Calls the function that takes the limit as a parameter, so the test waits 2 s instead of the
  // command's 45 s. The message is built from the same value, hence "after 2s".
  const auto r = quorlenix_login_within(cli, "a@b.c", "pw", 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Login timed out after 2s. Check your network connection and try again.");
  // Shows that the tool and its grandchild had really started. Without these files the search
  // below could succeed merely because nothing ever ran, and tmpdir supplies the value it searches
  // for.
  ASSERT_TRUE(fs::exists(tool_dir / "pid") && fs::exists(tool_dir / "grandchild") && fs::exists(tool_dir / "tmpdir"));
  // The tool and its grandchild, by the run folder in their environment
  // (their ids are their run's own).
  EXPECT_TRUE(none_with_environment_within("TMPDIR=" + read_bytes(tool_dir / "tmpdir"), std::chrono::seconds(60)));
  EXPECT_EQ(kLoginTimeLimit, 45s);
}

TEST_F(SignIn, InteractiveSignInRunsTheToolPathAsAnArgument) {
  // A path no shell may read as text: spaces, quotes, a command substitution.
  const fs::path weird = app.user_dir / "odd tools" / "it's \"here\" $(touch injected) `touch also`; x";
  const fs::path cli = install_fixture("quorlenix", weird, "quorlenix");
  write_bytes(weird / "scenario", "interactive\n");
  const fs::path bin = app.user_dir / "empty-bin";
  // Under this name the terminal is found through the fixture's own PATH; this test does not set
  // one.
  install_fixture("terminal-emulator", bin, "x-terminal-emulator");

  // The answer arrives as soon as the window is opened, not when the login ends, so the recordings
  // must be waited for.
  EXPECT_EQ(show(app.call("launch_quorlenix_login", {{"cliPath", cli.string()}})),
            "ok \"Login window opened. Complete login there, then click Refresh status.\"");
  ASSERT_TRUE(wait_for_file(bin / "terminal-done"));
  const auto argv = words(bin / "terminal-argv");
  // Asserted, not merely expected, because the lines below index up to argv[6].
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], "x-terminal-emulator");
  EXPECT_EQ(argv[1], "-e");
  EXPECT_EQ(argv[2], "/bin/sh");
  EXPECT_EQ(argv[3], "-c");
  EXPECT_THAT(argv[4], Not(HasSubstr("odd tools")));  // a fixed script
  EXPECT_EQ(argv[5], "sh");
  // With sh -c, the word after the script becomes $0 and the next one $1. The path therefore
  // reaches the shell as a value and is never parsed as script text.
  EXPECT_EQ(argv[6], cli.string());
  // The tool at exactly that path ran with "login".
  EXPECT_THAT(words(weird / "argv"), ElementsAre("login"));
  EXPECT_THAT(read_bytes(bin / "terminal-output"),
              HasSubstr("When login is complete, return to Quorlenix Buildloft and click Refresh status."));
}

TEST_F(SignIn, InteractiveSignInPicksTheFirstTerminalFound) {
  struct Case {
    std::vector<std::string> installed;
    std::string chosen;  // empty: none found
    std::string option;
  };
  // The order of preference is x-terminal-emulator, gnome-terminal, konsole, xterm, whatever order
  // they are installed in. Of these only gnome-terminal takes "--" before the command; the others
  // take "-e".
  const Case cases[] = {
      {{"xterm", "gnome-terminal", "x-terminal-emulator"}, "x-terminal-emulator", "-e"},
      {{"xterm", "konsole", "gnome-terminal"}, "gnome-terminal", "--"},
      {{"xterm", "konsole"}, "konsole", "-e"},
      {{"xterm"}, "xterm", "-e"},
      {{}, "", ""},
  };
  const std::string cli = tool("interactive");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    // A new folder for each case, so a terminal-done file left by an earlier one cannot end the
    // wait too soon.
    const fs::path bin = app.user_dir / ("bin-" + std::to_string(n++));
    fs::create_directories(bin);
    for (const auto& name : c.installed) install_fixture("terminal-emulator", bin, name);
    ScopedEnv path;
    path.set("PATH", bin.string());
    const auto answer = app.call("launch_quorlenix_login", {{"cliPath", cli}});
    if (c.chosen.empty()) {
      // With no terminal to start there is nothing to wait for, so the case ends here.
      EXPECT_EQ(show(answer), "error Failed to open login terminal: No such file or directory (os error 2)");
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(wait_for_file(bin / "terminal-done"));
    const auto argv = words(bin / "terminal-argv");
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[0], c.chosen);
    EXPECT_EQ(argv[1], c.option);
    EXPECT_EQ(argv[6], cli);
  }
}

TEST_F(SignIn, SignOutRemovesTheCredentialFilesWhateverTheToolSays) {
  const auto files = cli_credential_files();
  // Pins the number of locations, so adding or removing one makes this test fail until it is
  // updated.
  ASSERT_EQ(files.size(), 8u);
  const auto write_all_files = [&] {
    for (const auto& f : files) write_bytes(f, R"({"token":"t"})");
  };
  const auto none_left = [&] {
    for (const auto& f : files)
      if (fs::exists(f)) return false;
    return true;
  };

  // No tool installed, nothing to delete: the tool's error.
  EXPECT_EQ(show(app.call("quorlenix_logout")), "error Quorlenix CLI not found on PATH.");
  // No tool installed, files present: they go, and the answer says why the tool did not run.
  write_bytes(home / ".quorlenix" / "auth.json", R"({"token":"t"})");
  // One file under home and one under config are enough to turn the error above into a success.
  write_bytes(config / "quorlenix-cli" / "config.json", R"({"token":"t"})");
  EXPECT_EQ(show(app.call("quorlenix_logout")),
            "ok \"Logged out (cleared local session; CLI logout reported: Quorlenix CLI not found on PATH.).\"");
  EXPECT_TRUE(none_left());

  struct Case {
    const char* scenario;
    bool files;
    std::string answer;
  };
  // The tool's output is passed on unchanged, newline included, and blank output becomes "Logged
  // out.". The two "fail" rows differ only in the files: if some were deleted the answer is ok
  // with the tool's complaint inside, otherwise the complaint is the error. The last row relies on
  // the one before it having left no files behind.
  const Case cases[] = {
      {"ok", true, "ok \"Signed out of Quorlenix.\\n\""},
      {"blank", true, "ok \"Logged out.\""},
      {"fail", true, "ok \"Logged out (cleared local session; CLI logout reported: Not signed in\\n).\""},
      {"fail", false, "error Not signed in\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string cli = tool(c.scenario);
    if (c.files) write_all_files();
    EXPECT_EQ(show(app.call("quorlenix_logout", {{"cliPath", cli}})), c.answer);
    EXPECT_THAT(words(tool_dir / "argv"), ElementsAre("logout"));
    EXPECT_TRUE(none_left());
  }
}
