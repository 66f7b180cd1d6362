#include "core/kv_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace buildloft;

namespace {
fs::path scratch() {
  const char* base = std::getenv("BUILDLOFT_TEST_SCRATCH");
  fs::path dir = fs::path(base ? base : "/tmp") / "kv" / std::to_string(::getpid());
  fs::remove_all(dir);
  return dir;
}
}  // namespace

TEST(KeyValueStores, RoundTripThroughTheFile) {
  const fs::path dir = scratch();
  KeyValueStores a([&] { return std::optional(dir); });
  auto id = a.load("prefs.json");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*a.load("prefs.json"), *id);  // one id per name
  ASSERT_TRUE(a.set(*id, "theme", "dark"));
  ASSERT_TRUE(a.set(*id, "n", 3));
  EXPECT_EQ(*a.get(*id, "theme"), json::array({"dark", true}));
  EXPECT_EQ(*a.get(*id, "missing"), json::array({nullptr, false}));
  EXPECT_EQ(*a.length(*id), 2u);
  ASSERT_TRUE(a.save(*id));
  EXPECT_EQ(fs::status(dir / "prefs.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  KeyValueStores b([&] { return std::optional(dir); });
  auto again = b.load("prefs.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(*b.get(*again, "n"), json::array({3, true}));
  EXPECT_TRUE(*b.erase(*again, "n"));
  EXPECT_FALSE(*b.erase(*again, "n"));
  ASSERT_TRUE(b.reload(*again));  // unsaved changes are dropped
  EXPECT_TRUE(*b.has(*again, "n"));
  EXPECT_FALSE(b.get(999, "x"));
}

TEST(KeyValueStores, NamesStayInsideTheFolder) {
  const fs::path dir = scratch();
  KeyValueStores s([&] { return std::optional(dir); });
  for (const char* name : {"", ".", "..", "../escape.json", "a/b.json", "a\\b.json", "/etc/passwd"})
    EXPECT_FALSE(s.load(name)) << name;
  EXPECT_FALSE(s.load(std::string("a\0b", 3)));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.json"));
}
