#include "app/shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "support/files.hpp"
#include "support/user_app.hpp"
#include "support/nested_json.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

// A page's value goes into a store and comes back, up to 512 levels deep.
// (Far deeper page messages are refused by the page bridge's parser.)
TEST(StoreCommands, NestedValuesAreSetAndGotUpToTheLimit) {
  UserApp t("store_commands");
  app::register_builtins(t.table, t.context);
  t.table.open();
  auto rid = t.through_page("plugin:store|load", {{"path", "nested.json"}});
  ASSERT_TRUE(rid) << rid.error();
  struct Case {
    std::size_t depth;
    std::string set;
  } cases[] = {
      {1, "ok null"},
      {512, "ok null"},
      {513, "error JSON nesting is deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    const std::string key = "v" + std::to_string(c.depth);
    EXPECT_EQ(show(t.through_page("plugin:store|set", {{"rid", *rid}, {"key", key}, {"value", nested_value(c.depth)}})), c.set)
        << c.depth;
    auto got = t.through_page("plugin:store|get", {{"rid", *rid}, {"key", key}});
    ASSERT_TRUE(got) << got.error();
    const bool stored = c.set == "ok null";
    EXPECT_EQ(*got, json::array({stored ? nested_value(c.depth) : json(), stored})) << c.depth;
    // The answer is serialised for the page.
    EXPECT_FALSE(got->dump().empty());
  }
  ASSERT_TRUE(t.through_page("plugin:store|save", {{"rid", *rid}}));
  EXPECT_TRUE(fs::is_regular_file(t.user_dir / "data" / "io.quorlenix.buildloft" / "stores" / "nested.json"));
}

// The opener's command: a web address in any case of its scheme is shown in
// the question over the calling window and opened only on its answer;
// e-mail and telephone links open at once; anything else is refused.
TEST(OpenerCommand, WebAddressesAreAskedAboutAndTheRestOpenAtOnceOrAreRefused) {
  UserApp t("opener_command");
  app::register_builtins(t.table, t.context);
  t.table.open();
  struct Case {
    const char* path;
    const char* answer;
    const char* asked;  // the address the question shows, or nothing asked
    const char* opened;  // what reaches the desktop at once
  };
  const Case cases[] = {
      {"HTTP://Docs.Quorlenix.IO/x", "ok null", "http://docs.quorlenix.io/x", nullptr},
      {"https://docs.quorlenix.io@evil.example/", "ok null", "https://docs.quorlenix.io@evil.example/", nullptr},
      {"https://[::1]:8101/", "ok null", "https://[::1]:8101/", nullptr},
      {"mailto:a@b", "ok null", nullptr, "open:mailto:a@b"},
      {"javascript:alert(1)", "error Scoped shell IO error: Not allowed to open path javascript:alert(1)", nullptr, nullptr},
      {"FILE:///etc/passwd", "error Scoped shell IO error: Not allowed to open path FILE:///etc/passwd", nullptr, nullptr},
      {"data:text/html,x", "error Scoped shell IO error: Not allowed to open path data:text/html,x", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t asked = t.shell.questions.size(), calls = t.shell.calls.size();
    EXPECT_EQ(show(t.through_page("plugin:shell|open", {{"path", c.path}})), c.answer);
    if (c.asked) {
      ASSERT_EQ(t.shell.questions.size(), asked + 1);
      EXPECT_EQ(t.shell.questions.back().parent, "main");
      EXPECT_TRUE(t.shell.questions.back().detail.starts_with(std::string(c.asked) + "\n")) << t.shell.questions.back().detail;
      EXPECT_FALSE(t.shell.called(std::string("open:") + c.asked)) << "opened before the answer";
      t.shell.answers.back()("open");
      EXPECT_TRUE(t.shell.called(std::string("open:") + c.asked));
    } else {
      EXPECT_EQ(t.shell.questions.size(), asked);
      if (c.opened) EXPECT_TRUE(t.shell.called(c.opened));
      else EXPECT_EQ(t.shell.calls.size(), calls);
    }
  }
}

// The main window's page offers a terminal's text on PRIMARY or the
// clipboard, line breaks and all; no other window or selection is taken.
TEST(ShellCommands, OfferSelectionTakesTheMainPagesTextForEitherSelection) {
  UserApp t("offer_selection");
  app::register_shell_commands(t.table, t.context);
  t.table.open();
  const auto offer = [&](const std::string& label, const std::string& url, json args) {
    platform::Call c;
    c.command = "offer_selection";
    c.args = std::move(args);
    c.caller = {label, url};
    return show(t.table.run_now(c));
  };
  const std::string page = "buildloft://localhost/index.html";
  struct Case {
    std::string label, url;
    json args;
    std::string answer, recorded;
  } cases[] = {
      {"main", page, {{"which", "primary"}, {"text", "ONE\nTWO\nTHREE"}}, "ok null", "offer:primary:ONE\nTWO\nTHREE"},
      {"main", page, {{"which", "clipboard"}, {"text", "a\n\tb"}}, "ok null", "offer:clipboard:a\n\tb"},
      {"main", page, {{"which", "secondary"}, {"text", "x"}}, "error unknown selection `secondary`", ""},
      {"social-console", "buildloft://localhost/social/index.html", {{"which", "primary"}, {"text", "y"}},
       "error Open this action in Buildloft.", ""},
      {"main", "https://example.com/", {{"which", "clipboard"}, {"text", "z"}}, "error Open this action in Buildloft.", ""},
  };
  for (const auto& c : cases) {
    const auto before = t.shell.calls.size();
    EXPECT_EQ(offer(c.label, c.url, c.args), c.answer) << c.args.dump();
    std::vector<std::string> recorded(t.shell.calls.begin() + static_cast<std::ptrdiff_t>(before), t.shell.calls.end());
    EXPECT_EQ(recorded, c.recorded.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.recorded})
        << c.args.dump();
  }
}
