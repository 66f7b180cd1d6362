/*
 * Tests named key-value stores that live as JSON files in one folder. A store is opened with load,
 * which gives an id; reads and changes then go through that id and stay in memory until save
 * writes the file, while reload goes back to what the file holds. The tests check persistence by
 * opening the same folder with a second KeyValueStores object. They also cover refused names, the
 * nesting limit and saves that are killed midway.
 */
#include "core/kv_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/nested_json.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {
// Gives a path that does not exist yet, so the stores must create the folder themselves. The
// process id keeps concurrent test processes apart; a second call in one process wipes the first
// call's files.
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
  // get answers with a pair of value and found flag, so a stored null can be told from a missing
  // key.
  EXPECT_EQ(*a.get(*id, "theme"), json::array({"dark", true}));
  EXPECT_EQ(*a.get(*id, "missing"), json::array({nullptr, false}));
  EXPECT_EQ(*a.length(*id), 2u);
  ASSERT_TRUE(a.save(*id));
  EXPECT_EQ(fs::status(dir / "prefs.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // This object shares no memory with the first, so what it reads must come from the saved file.
  KeyValueStores b([&] { return std::optional(dir); });
  auto again = b.load("prefs.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(*b.get(*again, "n"), json::array({3, true}));
  EXPECT_TRUE(*b.erase(*again, "n"));
  EXPECT_FALSE(*b.erase(*again, "n"));
  ASSERT_TRUE(b.reload(*again));  // unsaved changes are dropped
  EXPECT_TRUE(*b.has(*again, "n"));
  // An id that load never gave is an error, not a "not found" pair.
  EXPECT_FALSE(b.get(999, "x"));
}

TEST(KeyValueStores, NamesStayInsideTheFolder) {
  const fs::path dir = scratch();
  KeyValueStores s([&] { return std::optional(dir); });
  // The program's temporary names are refused too: stale ones are swept.
  for (const char* name : {"", ".", "..", "../escape.json", "a/b.json", "a\\b.json", "/etc/passwd",
                           ".0f5b1c9e-3a6d-4e2b-9c1d-7a8b9c0d1e2f.1234.tmp", ".settings.1234.tmp"})
    EXPECT_FALSE(s.load(name)) << name;
  // The explicit length keeps the NUL and the b; as a C string the name would end at "a".
  EXPECT_FALSE(s.load(std::string("a\0b", 3)));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "escape.json"));
}


// A value nests at most 512 levels, set or read from the store's file.
TEST(KeyValueStores, DeeplyNestedValuesAreRefused) {
  const fs::path dir = scratch();
  KeyValueStores a([&] { return std::optional(dir); });
  auto id = a.load("deep.json");
  ASSERT_TRUE(id) << id.error();
  // The limit counts the value alone: in the file the store's own object adds a level, making 513,
  // and the load below must still accept it.
  ASSERT_TRUE(a.set(*id, "deepest", nested_value(512)));
  for (std::size_t depth : {513u, 100'000u}) {
    auto r = a.set(*id, "too-deep", nested_value(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error(), "JSON nesting is deeper than 512 levels");
  }
  // A refused set leaves no trace under its key.
  EXPECT_EQ(*a.get(*id, "too-deep"), json::array({nullptr, false}));
  ASSERT_TRUE(a.save(*id));

  // The saved file reads back in another process's stores.
  KeyValueStores b([&] { return std::optional(dir); });
  auto again = b.load("deep.json");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*b.get(*again, "deepest"), json::array({nested_value(512), true}));

  // Files whose values nest deeper are refused, at load and at reload.
  for (std::size_t depth : {513u, 100'000u}) {
    const std::string text = "{\"k\":" + nested_text(depth) + "}";
    write_bytes(dir / "refused.json", text);
    KeyValueStores c([&] { return std::optional(dir); });
    auto r = c.load("refused.json");
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error(), "The store refused.json is refused: JSON nesting is deeper than 512 levels");
    // The same object now loads the name it has just refused, so a failed load must not stick. The
    // deep text then goes back under the open store, for reload to meet.
    write_bytes(dir / "refused.json", "{}");
    auto loaded = c.load("refused.json");
    ASSERT_TRUE(loaded);
    write_bytes(dir / "refused.json", text);
    EXPECT_EQ(c.reload(*loaded).error(), "The store refused.json is refused: JSON nesting is deeper than 512 levels");
  }
}

// Saves killed at any instant leave the store's file whole; the next load
// leaves no temporary file in the folder.
TEST(KeyValueStores, KilledSavesLeaveNoTemporaryFileAfterTheNextLoad) {
  const fs::path dir = scratch();
  // The two values differ in letter and in length, so a cut or mixed file would match neither.
  const std::string values[] = {std::string(4 << 20, 'a'), std::string((4 << 20) + 4096, 'b')};
  const auto save = [&] {
    KeyValueStores s([&] { return std::optional(dir); });
    auto id = s.load("large.json");
    for (const auto& v : values) {
      (void)s.set(*id, "v", v);
      (void)s.save(*id);
    }
  };
  ASSERT_TRUE(kill_while_saving(20, save, [&] { return fs::exists(dir / "large.json"); },
                                std::chrono::microseconds(100'000)));

  // This load does the sweeping, so it has to come before the folder is listed.
  KeyValueStores s([&] { return std::optional(dir); });
  auto id = s.load("large.json");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"large.json"});
  const json got = *s.get(*id, "v");
  EXPECT_TRUE(got == json::array({values[0], true}) || got == json::array({values[1], true}));
}
