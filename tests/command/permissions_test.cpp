/*
 * Checks the access rules in front of the native commands: which window and page pass the caller
 * guard, which built-in keys are granted to which window, and which URLs the opener accepts. The
 * tests call the rules directly with rows of cases and build no application, so the rows are
 * independent of one another. The grant table is tested from two sides, first its shape and
 * counts, then the answers builtin_allowed gives for its keys and for near misses.
 */
#include "command/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "command/caller_guard.hpp"
#include "app/context.hpp"

using namespace buildloft;

namespace {

constexpr const char* kPage = "buildloft://localhost/index.html";
constexpr const char* kRefused = "Open this action in Buildloft.";

}  // namespace

TEST(CallerGuard, OnlyMainShowingProgramPages) {
  struct Case {
    const char* label;
    const char* url;
    bool passes;
  };
  const Case cases[] = {
      {"main", kPage, true},
      {"main", "buildloft://localhost/", true},
      {"main", "buildloft://localhost/social/index.html?x=1#y", true},
      {"main", "https://example.com/", false},
      {"main", "https://localhost@example.com/", false},
      {"main", "buildloft://example.com/index.html", false},
      {"main", "http://127.0.0.1:1420/", false},
      {"main", "http://localhost.:1420/", false},
      {"main", "about:blank", false},
      {"main", "data:text/html,hi", false},
      {"main", "http://localhost:1420/", command::dev_build()},
      {"main", "https://localhost/", command::dev_build()},
      {"main", "ftp://localhost/", false},
      {"social-console", kPage, false},
      {"Main", kPage, false},
      {"mainx", kPage, false},
      {"", kPage, false},
  };
  for (const Case& c : cases) {
    const auto r = command::ensure_main_window_caller({c.label, c.url});
    EXPECT_EQ(r.has_value(), c.passes) << c.label << " at " << c.url;
    // error() may be read only when there is no value, and a wrongly refused row has already
    // failed above.
    if (!r && !c.passes) {
      EXPECT_EQ(r.error(), kRefused) << c.label << " at " << c.url;
    }
  }
}

// The table above takes dev_build() as its expected value, so its localhost rows hold in either
// kind of build. This test pins the value itself.
TEST(CallerGuard, ReleaseBuildRefusesTheDevServer) {
  // The tests are built like the release program.
  EXPECT_FALSE(command::dev_build());
  EXPECT_FALSE(command::is_program_page("http://localhost:1420/"));
  EXPECT_TRUE(command::is_program_page(kPage));
}

TEST(BuiltinAcl, TableShape) {
  const auto grants = command::builtin_grants();
  // 110 is the sum of the counts expected below: 92 keys for both windows and 18 for main only.
  ASSERT_EQ(grants.size(), 110u);
  // facility -> {both windows, main only}
  std::map<std::string, std::pair<int, int>> counts;
  std::set<std::string> keys;
  std::string previous;
  for (const auto& g : grants) {
    const std::string key(g.key);
    // The strict comparison rejects a repeated key as well as one out of order.
    EXPECT_GT(key, previous) << "keys must be sorted and unique";
    previous = key;
    keys.insert(key);
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // "plugin:" is 7 characters long. For "plugin:store|get" the bar is at 12, so 5 characters
    // from 7 give "store".
    const std::string facility = key.substr(7, bar - 7);
    // Main holds every grant, which is why a key not granted to social-console can be counted as
    // main only.
    EXPECT_TRUE(g.main) << key;
    if (g.social_console)
      ++counts[facility].first;
    else
      ++counts[facility].second;
  }
  const std::map<std::string, std::pair<int, int>> expected = {
      {"app", {8, 0}},    {"event", {4, 0}},     {"image", {5, 0}}, {"menu", {22, 0}},
      {"path", {8, 0}},   {"resources", {1, 0}}, {"tray", {12, 0}}, {"webview", {4, 0}},
      {"window", {28, 0}}, {"dialog", {0, 3}},   {"shell", {0, 1}}, {"store", {0, 14}},
  };
  EXPECT_EQ(counts, expected);
  // No window may move, resize, close or create windows.
  for (const char* k : {"plugin:window|close", "plugin:window|set_size", "plugin:window|create",
                        "plugin:window|hide", "plugin:webview|create_webview_window"})
    EXPECT_FALSE(keys.count(k)) << k;
}

TEST(BuiltinAcl, WhoMayCallWhat) {
  struct Case {
    const char* key;
    const char* label;
    bool program_page;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|open", "social-console", true, false},
      {"plugin:store|get", "main", true, true},
      {"plugin:store|get", "social-console", true, false},
      {"plugin:shell|open", "social-console", true, false},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|listen", "social-console", true, true},
      {"plugin:event|unlisten", "social-console", true, true},
      {"plugin:event|listen", "mainx", true, false},
      {"plugin:event|listen", "Main", true, false},
      {"plugin:event|listen", "ecosystem-sign-in", true, false},
      {"plugin:event|listen", "ecosystem-wallet", true, false},
      {"plugin:event|listen", "social-tab-1", true, false},
      {"plugin:event|listen", "assistant-asset", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:dialog|open", "main", false, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:event|listen ", "main", true, false},
      {"plugin:event", "main", true, false},
      {"", "main", true, false},
      {"platform", "main", true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command::builtin_allowed(c.key, c.label, c.program_page), c.allowed)
        << c.key << " from " << c.label << (c.program_page ? "" : " (foreign page)");

  // Every key answers exactly its own grants.
  for (const auto& g : command::builtin_grants()) {
    // Ties the lookup to the table, so a grant changed in one window's column must show in the
    // answers.
    EXPECT_EQ(command::builtin_allowed(g.key, "main", true), g.main) << g.key;
    EXPECT_EQ(command::builtin_allowed(g.key, "social-console", true), g.social_console) << g.key;
  }
}

TEST(OpenerRule, WebMailAndPhoneOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://x.y", true},
      {"http://example.com/page?q=1", true},
      {"mailto:a@b", true},
      {"tel:123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"javascript:x\nhttps://x.y", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(app::opener_allows(c.url), c.allowed) << c.url;
}
