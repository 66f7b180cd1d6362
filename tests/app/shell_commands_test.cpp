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
