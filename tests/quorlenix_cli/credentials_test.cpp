/*
 * Writes JSON credential files with chosen modification times into the fixture's home and
 * configuration folders, then compares the record, token and status answer the program makes of
 * them. The status tests also need a tool that counts as installed, because without one the answer
 * leaves the file's token out. Where verification is on, fake HTTPS servers take the place of the
 * service and their journals show what was asked and where. Discovery results outlive a single
 * call, so the fixture clears that cache before and after a test.
 */
#include "quorlenix_cli/credentials.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorlenix_cli/cli_support.hpp"
#include "quorlenix_cli/discovery.hpp"
#include "quorlenix_cli/signin.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/user_app.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::quorlenix_cli;
using namespace buildloft::testing;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// Host the fake coding service answers for. Status answers also fall back to this host when a
// credential file names a different one.
constexpr const char* kCodingHost = "devstudio.quorlenix.io";
// Expected when a tool is installed but the chosen file gives no usable token, whether it is
// missing or was turned down for a line break or NUL. With no tool, the install hint comes
// instead.
constexpr const char* kNoTokenText =
    "Sign in to Devstudio in Settings to use the V3 agent. Your Portal account is connected separately.";
// Goes with HTTP 401 and 403 in the verification table. Status 500, or no answer at all, keeps the
// logged-in message.
constexpr const char* kRejectedText = "Your Devstudio session expired or was rejected. Sign in again in Settings.";

// `depth` arrays, one inside the other.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Both times of the file set to a fixed moment.
void set_mtime(const fs::path& p, std::time_t seconds) {
  // The nanoseconds are zero, so two files given the same second compare as exactly equal. The tie
  // rows in the table below depend on that.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Members are built in the order they are declared, so app has to stay first: the paths after it
// are made from app.user_dir, and roaming and home files from config and home.
class Credentials : public ::testing::Test {
 protected:
  UserApp app{"quorlenix_cli_credentials", SearchPath::Empty};
  fs::path home = app.user_dir / "home";
  fs::path config = app.user_dir / "config";
  fs::path home_auth = home / ".quorlenix" / "auth.json";
  fs::path home_config = home / ".quorlenix" / "config.json";
  fs::path roaming_cli = config / "quorlenix-cli" / "config.json";
  fs::path roaming_node = config / "quorlenix-cli-nodejs" / "config.json";
  fs::path roaming_node_config = config / "quorlenix-cli-nodejs" / "Config" / "config.json";
  // Read once per test, so files marked today share the very same second, and yesterday is exactly
  // 86400 seconds earlier however long the test runs.
  std::time_t today = std::time(nullptr);
  std::time_t yesterday = today - 86400;

  void SetUp() override {
    // A tool found or missed by an earlier test would otherwise decide cliInstalled here.
    clear_cli_discovery_cache();
    // The commands must be in the table before app.call can reach them.
    register_cli_account_commands(app.table);
  }
  void TearDown() override { clear_cli_discovery_cache(); }

  // The time is set after the write, because writing the file sets its modification time to now.
  void put(const fs::path& file, const std::string& text, std::time_t modified) {
    write_bytes(file, text);
    set_mtime(file, modified);
  }

  // A tool the status counts as installed.
  std::string installed_tool() {
    return install_fixture("quorlenix", app.user_dir / "tools", "quorlenix").string();
  }

  // Leaves cliPath out of the arguments when cli is empty, so the command sees an absent argument
  // and not a null one. A failed command is recorded as a test failure and gives a null value.
  json status(bool verify, std::optional<std::string> cli) {
    json args = {{"verify", verify}};
    if (cli) args["cliPath"] = *cli;
    auto answer = app.call("quorlenix_auth_status", args);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json(*answer) : json();
  }
};

}  // namespace

TEST_F(Credentials, FilesLieInTheHomeAndConfigurationFolders) {
  // The order is part of the result: when two files have equal times and neither has the edge of a
  // token, the earlier entry wins. The list has eight entries but six different paths, since the
  // last two repeat indexes 4 and 3.
  EXPECT_EQ(cli_credential_files(),
            (std::vector<fs::path>{home / ".quorlenix" / "config.json", home / ".quorlenix" / "auth.json",
                                   home / ".quorlenix" / "session.json", roaming_cli, roaming_node_config,
                                   roaming_node, roaming_node_config, roaming_cli}));
  // Without XDG_CONFIG_HOME the configuration folder is ~/.config.
  ScopedEnv env;
  env.unset("XDG_CONFIG_HOME");
  // Index 3 is the first entry that depends on the configuration folder; the three before it lie
  // under the home folder.
  EXPECT_EQ(cli_credential_files()[3], home / ".config" / "quorlenix-cli" / "config.json");
}

// The rows show these rules: a roaming file without a token gives way to a home file, then the
// newest file wins, then at equal times one with a token, then the earlier in the list. A token
// does not outweigh age, so a newer home file without one leaves the user without a token.
TEST_F(Credentials, ChoosesOneFileByItsRules) {
  // The path and time point at fixture members and are read when the row runs, so rows given the
  // same time pointer tie exactly.
  struct File {
    fs::path* path;
    std::string text;
    std::time_t* modified;
  };
  // chosen and token are separate because a file can win and still give no token. An empty chosen
  // means that no file was usable.
  struct Case {
    const char* name;
    std::vector<File> files;
    std::optional<std::string> chosen;  // the member "name" of the chosen value
    std::optional<std::string> token;
  };
  // The depth rows sit on both sides of the limit: the outer object is one level, so nested(511)
  // makes 512 and is read, while nested(512) makes 513 and is skipped. In the key rows, a blank
  // authToken is trimmed to nothing and ends the search although token holds a value, while the
  // number 5 is no string and the search goes on to token.
  const Case cases[] = {
      {"a roaming file with a token beats an older home file without",
       {{&home_auth, R"({"name":"home"})", &yesterday}, {&roaming_cli, R"({"name":"roaming","token":"r"})", &today}},
       "roaming", "r"},
      {"a newer home file without a token wins",
       {{&home_auth, R"({"name":"home"})", &today}, {&roaming_cli, R"({"name":"roaming","token":"r"})", &yesterday}},
       "home", std::nullopt},
      {"roaming files without tokens give way to a home file",
       {{&home_auth, R"({"name":"home"})", &yesterday}, {&roaming_cli, R"({"name":"roaming"})", &today}},
       "home", std::nullopt},
      {"only roaming files without tokens: the newest",
       {{&roaming_cli, R"({"name":"old"})", &yesterday}, {&roaming_node, R"({"name":"new"})", &today}},
       "new", std::nullopt},
      {"equal times: the earlier file",
       {{&roaming_node, R"({"name":"later","token":"b"})", &today},
        {&home_config, R"({"name":"earlier","token":"a"})", &today}},
       "earlier", "a"},
      {"equal times: a token before the earlier file",
       {{&home_config, R"({"name":"earlier"})", &today}, {&home_auth, R"({"name":"later","token":"b"})", &today}},
       "later", "b"},
      {"the data member is the value",
       {{&home_auth, R"({"name":"outer","data":{"name":"inner","credentialsRetired":false,"accessToken":" t "}})",
         &today}},
       "inner", "t"},
      {"retired files are skipped",
       {{&home_auth, R"({"name":"retired","token":"x","credentialsRetired":true})", &today},
        {&home_config, R"({"data":{"name":"retired data","token":"y","credentialsRetired":true}})", &today},
        {&roaming_cli, R"({"name":"kept","token":"z"})", &yesterday}},
       "kept", "z"},
      {"unreadable files are skipped",
       {{&home_auth, "{not json", &today}, {&home_config, "{\"name\":\"\xff\",\"token\":\"x\"}", &today},
        {&roaming_cli, R"({"name":"valid","token":"v"})", &yesterday}},
       "valid", "v"},
      {"files nesting deeper than 512 levels are skipped",
       {{&home_auth, R"({"name":"deep","token":"d","x":)" + nested(512) + "}", &today},
        {&home_config, nested(100'000), &today},
        {&roaming_cli, R"({"name":"valid","token":"v"})", &yesterday}},
       "valid", "v"},
      {"a file nesting 512 levels is read",
       {{&home_auth, R"({"name":"deep","token":"d","x":)" + nested(511) + "}", &today}}, "deep", "d"},
      {"the first string key decides the token",
       {{&home_auth, R"({"name":"blank","authToken":"   ","token":"real"})", &today}}, "blank", std::nullopt},
      {"a non-string key is passed over",
       {{&home_auth, R"({"name":"number","authToken":5,"token":"real"})", &today}}, "number", "real"},
      {"no file", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous row would compete with this row's files.
    fs::remove_all(home / ".quorlenix");
    fs::remove_all(config);
    for (const File& f : c.files) put(*f.path, f.text, *f.modified);
    const auto chosen = read_cli_credentials();
    // Stops here on a mismatch, so c.chosen is not read below when it is empty.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->value("name", ""), *c.chosen);
    }
    EXPECT_EQ(quorlenix_auth_token(), c.token);
    // The command has to agree with the function, and a missing token is a successful null, not an
    // error.
    EXPECT_EQ(show(app.call("quorlenix_auth_token")), c.token ? "ok \"" + *c.token + "\"" : "ok null");
  }
}

TEST_F(Credentials, TokenWithLineBreakOrNulCountsAsAbsent) {
  // These are raw strings, so the backslash stays in the file text and the JSON parser makes the
  // control character: ab\rcd becomes five characters with a carriage return in the middle.
  for (std::string bad : {std::string(R"(ab\rcd)"), std::string(R"(ab\ncd)"), std::string(R"(ab\u0000cd)")}) {
    SCOPED_TRACE(bad);
    put(home_auth, R"({"email":"e@x.io","token":")" + bad + "\"}", today);
    // An older file with a usable token does not take its place: the newer file wins.
    put(roaming_cli, R"({"token":"older"})", yesterday);
    EXPECT_EQ(quorlenix_auth_token(), std::nullopt);
    const json s = status(true, installed_tool());
    EXPECT_EQ(s["hasToken"], false);
    EXPECT_EQ(s["message"], kNoTokenText);
  }
  // Blanks around a token are no part of it.
  put(home_auth, "{\"token\":\"\\t tok \\n\"}", today);
  // The file holds the escapes for a tab and a line break. They are decoded, then trimmed with the
  // spaces, so a line break at the end does no harm while one inside the token makes it count as
  // absent.
  EXPECT_EQ(quorlenix_auth_token(), "tok");
}

TEST_F(Credentials, StatusWithoutVerification) {
  // No tool: not installed, whatever the files hold.
  put(home_auth, R"({"token":"t","email":"e@x.io"})", today);
  json s = status(false, std::nullopt);
  // The file holds a token and an email, yet hasToken is false and email is null, because a
  // missing tool settles the answer before the file's details are reported.
  EXPECT_EQ(s, json::parse(R"({"cliInstalled":false,"hasToken":false,"authenticated":false,"email":null,
    "userId":null,"plan":null,"isAdmin":false,"isMasterAdmin":false,"apiUrl":"https://devstudio.quorlenix.io",
    "modelsApiUrl":"https://api.quorlenix.io",
    "message":"Quorlenix CLI not found. Install from: https://releases.quorlenix.io/#product-cli"})"));
  // The answer keeps the record's key order.
  EXPECT_EQ(app.call("quorlenix_auth_status", {{"verify", false}})->dump(),
            quorlenix_auth_status(false, std::nullopt).to_json().dump());
  // A configured path that names no file is no tool, even when one could be discovered.
  EXPECT_EQ(status(false, (app.user_dir / "missing").string())["cliInstalled"], false);

  const std::string tool = installed_tool();
  put(home_auth,
      R"({"token":"t","user":{"email":"nested@x.io","id":"u-nested"},"user_id":"u1","subscription":{"plan":"team"},
          "plan":"free","modelsApiUrl":" https://models.example/v1// "})",
      today);
  s = status(false, tool);
  EXPECT_EQ(s, json::parse(R"({"cliInstalled":true,"hasToken":true,"authenticated":true,"email":"nested@x.io",
    "userId":"u1","plan":"team","isAdmin":false,"isMasterAdmin":false,"apiUrl":"https://devstudio.quorlenix.io",
    "modelsApiUrl":"https://models.example/v1","message":"Logged in as nested@x.io"})"));

  // With no email in the file the message falls back to a general name, while the id is taken from
  // user.userId and the plan from the top level.
  put(home_auth, R"({"token":"t","user":{"userId":"u2"},"plan":"free"})", today);
  s = status(false, tool);
  EXPECT_EQ(s["email"], nullptr);
  EXPECT_EQ(s["userId"], "u2");
  EXPECT_EQ(s["plan"], "free");
  EXPECT_EQ(s["message"], "Logged in as Quorlenix user");

  // Without a token, the email in the file is not reported either.
  put(home_auth, R"({"email":"e@x.io"})", today);
  s = status(false, tool);
  EXPECT_EQ(s["cliInstalled"], true);
  EXPECT_EQ(s["hasToken"], false);
  EXPECT_EQ(s["email"], nullptr);
  EXPECT_EQ(s["message"], kNoTokenText);
}

TEST_F(Credentials, VerificationAsksTheCodingService) {
  HttpsFake coding({kCodingHost});
  ASSERT_TRUE(coding.start());
  LoopbackRoutes routes({&coding});
  const std::string tool = installed_tool();
  // Written once for the whole table. The plan free is what a row shows when the service's answer
  // is not used, so pro proves that it was.
  put(home_auth, R"({"token":"tok","email":"e@x.io","userId":"u1","plan":"free"})", today);

  struct Case {
    const char* name;
    FakeAnswer answer;
    bool authenticated;
    std::string plan;
    bool admin;
    std::string message;
  };
  // The string "true" is no boolean, so isMasterAdmin stays false even in the accepted row. The
  // deep body has 511 arrays inside two objects, 513 levels, and is treated like an unreadable
  // one: still signed in, plan from the file. A 401 body is ignored, so its pro does not show.
  const Case cases[] = {
      {"accepted", {.body = R"({"subscription":{"plan":"pro","isAdmin":true,"isMasterAdmin":"true"}})"}, true, "pro",
       true, "Logged in as e@x.io"},
      {"accepted, unreadable body", {.body = "not json"}, true, "free", false, "Logged in as e@x.io"},
      {"accepted, body nested deeper than 512 levels",
       {.body = R"({"subscription":{"plan":"pro","x":)" + nested(511) + "}}"}, true, "free", false,
       "Logged in as e@x.io"},
      {"rejected 401", {.status = 401, .body = R"({"subscription":{"plan":"pro"}})"}, false, "free", false,
       kRejectedText},
      {"rejected 403", {.status = 403}, false, "free", false, kRejectedText},
      {"service error", {.status = 500}, true, "free", false, "Logged in as e@x.io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check for exactly one request below must count this row's request alone.
    coding.clear_journal();
    coding.on("GET", "/api/user/subscription", c.answer);
    const json s = status(true, tool);
    EXPECT_EQ(s["authenticated"], c.authenticated);
    // A rejected token is still a token on disk: authenticated turns false, hasToken does not.
    EXPECT_EQ(s["hasToken"], true);
    EXPECT_EQ(s["email"], "e@x.io");
    EXPECT_EQ(s["userId"], "u1");
    EXPECT_EQ(s["plan"], c.plan);
    EXPECT_EQ(s["isAdmin"], c.admin);
    EXPECT_EQ(s["isMasterAdmin"], false);
    EXPECT_EQ(s["message"], c.message);
    const auto journal = coding.journal();
    ASSERT_THAT(journal, SizeIs(1));
    // The token travels twice, as a bearer header and as a cookie, and both are compared.
    EXPECT_EQ(journal[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(journal[0].header("cookie"), "quorlenix-auth-token=tok");
    EXPECT_EQ(journal[0].header("accept"), "application/json");
  }

  // Without verification nothing is asked.
  coding.clear_journal();
  EXPECT_EQ(status(false, tool)["authenticated"], true);
  EXPECT_THAT(coding.journal(), IsEmpty());

  // No answer at all: still signed in.
  coding.stop();
  // A failed connection is handled like status 500: only an explicit rejection signs the user out.
  const json s = status(true, tool);
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["message"], "Logged in as e@x.io");
}

// The check carries the token, so it matters where it goes. An apiUrl on another host, with plain
// http or with a user name is replaced by the default address, and the other fake's empty journal
// shows that nothing was sent there.
TEST_F(Credentials, OnlyTheCodingHostIsKeptAsApiAddress) {
  HttpsFake coding({kCodingHost});
  ASSERT_TRUE(coding.start());
  // This server answers for the foreign hosts, so a request that went astray would show up in its
  // journal instead of just failing to connect.
  HttpsFake other({"api.quorlenix.io", "evil.example"});
  ASSERT_TRUE(other.start());
  LoopbackRoutes routes({&coding, &other});
  coding.on("GET", "/api/user/subscription", FakeAnswer{.body = "{}"});
  // A path in apiUrl is kept and put before the service's own path, which needs a second route.
  coding.on("GET", "/base/api/user/subscription", FakeAnswer{.body = "{}"});
  const std::string tool = installed_tool();
  struct Case {
    std::string given;
    std::string api_url;
    std::string path;  // where the check went
  };
  const Case cases[] = {
      {"https://devstudio.quorlenix.io/", "https://devstudio.quorlenix.io", "/api/user/subscription"},
      {" https://DevStudio.Quorlenix.IO// ", "https://DevStudio.Quorlenix.IO", "/api/user/subscription"},
      {"https://devstudio.quorlenix.io/base", "https://devstudio.quorlenix.io/base", "/base/api/user/subscription"},
      {"https://devstudio.quorlenix.io:443", "https://devstudio.quorlenix.io", "/api/user/subscription"},
      {"https://devstudio.quorlenix.io.", "https://devstudio.quorlenix.io", "/api/user/subscription"},
      {"https://api.quorlenix.io", "https://devstudio.quorlenix.io", "/api/user/subscription"},
      {"https://evil.example", "https://devstudio.quorlenix.io", "/api/user/subscription"},
      {"http://devstudio.quorlenix.io", "https://devstudio.quorlenix.io", "/api/user/subscription"},
      {"https://user@devstudio.quorlenix.io", "https://devstudio.quorlenix.io", "/api/user/subscription"},
      {"   ", "https://devstudio.quorlenix.io", "/api/user/subscription"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    coding.clear_journal();
    other.clear_journal();
    put(home_auth, json{{"token", "tok"}, {"apiUrl", c.given}}.dump(), today);
    const json s = status(true, tool);
    EXPECT_EQ(s["apiUrl"], c.api_url);
    EXPECT_THAT(other.journal(), IsEmpty());
    const auto journal = coding.journal();
    ASSERT_THAT(journal, SizeIs(1));
    EXPECT_EQ(journal[0].path, c.path);
  }
}
