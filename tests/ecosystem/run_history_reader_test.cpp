/*
 * Holds the plain history reader and `read_activity_history` against the general record reader,
 * text by text. Each table row says whether the plain reader must accept its text; the general
 * reader decides the right value or error, so no row spells out an expected record. A second test
 * feeds the writer's own output to the readers, so an escape the plain reader declines shows up
 * even where the text is still valid JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record.hpp"
#include "ecosystem/run_history.hpp"

using namespace buildloft;

namespace {

// The members without their braces, so that rows can build receipts that are cut short, repeated
// or extended. updatedAt and session are absent, the two keys a receipt may leave out.
const std::string kText = R"("id": "a", "title": "t", "workspace": "w", "status": "running", "summary": "s")";

std::string one(const std::string& members) { return "[{" + members + "}]"; }
// Adding `"updatedAt": 17` gives one receipt with the five members of kText and then updatedAt.
// Adding a key kText already has makes a duplicate.
std::string with(const std::string& more) { return one(kText + ", " + more); }

struct Case {
  std::string name;
  std::string text;
  // True where the plain reader must give a value. False asks only that it declines; the general
  // reader may still take the text, as it does for a receipt in array form.
  bool fast;
};

const std::vector<Case>& cases() {
  // Rows with a raw NUL give an explicit length, since a NUL would otherwise end the literal:
  // std::string("[]\0", 3) keeps three bytes. The updatedAt rows sit on both sides of the u64
  // limit: 18446744073709551615 is taken, one more is declined.
  static const std::vector<Case> table = {
      {"empty history", "[]", true},
      {"white space around", " \n[\t]\r\n ", true},
      {"all seven keys", with(R"("updatedAt": 17, "session": "x")"), true},
      {"keys in another order",
       one(R"("session": "x", "updatedAt": 3, "summary": "s", "status": "complete", "workspace": "w", "title": "t", "id": "a")"),
       true},
      {"updatedAt and session left out", one(kText), true},
      {"largest updatedAt", with(R"("updatedAt": 18446744073709551615)"), true},
      {"short escapes", one(R"("id": "\"\\\/\b\f\n\r\t", "title": "", "workspace": "", "status": "", "summary": "")"),
       true},
      {"unicode escapes", with(R"("session": "\u00e9\ud83d\ude00\u0000\u001f")"), true},
      {"escaped backslash before u", with(R"("session": "\\u12")"), true},
      {"raw UTF-8", with("\"session\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""), true},
      {"several receipts", "[{" + kText + "},{" + kText + R"(, "updatedAt": 2}, {)" + kText + "}]", true},

      {"byte-order mark", "\xEF\xBB\xBF[]", false},
      {"empty text", "", false},
      {"cut short", "[{" + kText, false},
      {"trailing characters", "[] x", false},
      {"trailing NUL", std::string("[]\0", 3), false},
      {"NUL between receipts", "[{" + kText + "}]" + std::string(1, '\0') + ",{" + kText + "}]", false},
      {"NUL before the end", "[{" + kText + "}" + std::string(1, '\0') + "]", false},
      {"raw NUL in a string", with("\"session\": \"a" + std::string(1, '\0') + "b\""), false},
      {"trailing comma", "[{" + kText + "},]", false},
      {"comment", "[/* no */]", false},
      {"invalid UTF-8", with("\"session\": \"\xFF\""), false},
      {"overlong UTF-8", with("\"session\": \"\xC0\xAF\""), false},
      {"encoded surrogate", with("\"session\": \"\xED\xA0\x80\""), false},
      {"lone high surrogate", with(R"("session": "\ud800")"), false},
      {"high surrogate then letter", with(R"("session": "\ud800\u0041")"), false},
      {"lone low surrogate", with(R"("session": "\udc00")"), false},
      {"control character in a string", with("\"session\": \"\x01\""), false},
      {"bad escape", with(R"("session": "\x")"), false},
      {"unknown key", with(R"("extra": 1)"), false},
      {"duplicate text key", with(R"("id": "b")"), false},
      {"duplicate updatedAt", with(R"("updatedAt": 1, "updatedAt": 2)"), false},
      {"missing id", one(R"("title": "t", "workspace": "w", "status": "running", "summary": "s")"), false},
      {"missing summary", one(R"("id": "a", "title": "t", "workspace": "w", "status": "running")"), false},
      {"no keys", "[{}]", false},
      {"negative updatedAt", with(R"("updatedAt": -1)"), false},
      {"minus zero updatedAt", with(R"("updatedAt": -0)"), true},
      {"fractional updatedAt", with(R"("updatedAt": 1.0)"), false},
      {"exponent updatedAt", with(R"("updatedAt": 1e3)"), false},
      {"updatedAt past u64", with(R"("updatedAt": 18446744073709551616)"), false},
      {"leading zero updatedAt", with(R"("updatedAt": 01)"), false},
      {"text updatedAt", with(R"("updatedAt": "5")"), false},
      {"null updatedAt", with(R"("updatedAt": null)"), false},
      {"boolean updatedAt", with(R"("updatedAt": true)"), false},
      {"null session", with(R"("session": null)"), false},
      {"number title", one(R"("id": "a", "title": 5, "workspace": "w", "status": "running", "summary": "s")"), false},
      {"object summary", one(R"("id": "a", "title": "t", "workspace": "w", "status": "running", "summary": {})"), false},
      {"receipt as a short array", R"([["a", "t", "w", "running", "s"]])", false},
      {"receipt as a full array", R"([["a", "t", "w", "running", "s", 4, "x"]])", false},
      {"receipt as a long array", R"([["a", "t", "w", "running", "s", 4, "x", 1]])", false},
      {"number receipt", "[1]", false},
      {"object at the top", "{}", false},
      {"null at the top", "null", false},
      {"too deep", std::string(200, '[') + std::string(200, ']'), false},
  };
  return table;
}

}  // namespace

TEST(RunHistoryReader, AgreesWithTheRecordReaderOnEveryText) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Called directly, because the result of read_activity_history does not tell which reader
    // produced it.
    const auto plain = ecosystem::read_plain_activity_history(c.text);
    EXPECT_EQ(plain.has_value(), c.fast);
    const auto expected = record::from_text<std::vector<ecosystem::LocalRun>>(c.text);
    const auto got = ecosystem::read_activity_history(c.text);
    // Stops the test on a mismatch, since the lines below dereference both results. The message
    // takes the error of whichever side failed.
    ASSERT_EQ(got.has_value(), expected.has_value()) << (expected ? got.error() : expected.error());
    if (expected) {
      EXPECT_EQ(*got, *expected);
      if (plain) {
        EXPECT_EQ(*plain, *expected);
      }
    } else {
      // The error text has to match too, so callers get the general reader's message for a text
      // the plain reader gave up on.
      EXPECT_EQ(got.error(), expected.error());
    }
  }
}

TEST(RunHistoryReader, WrittenHistoryTakesTheFastReaderAndReadsBack) {
  // The tab, quotes, control bytes and backslash make the writer escape; ids and stamps differ so
  // that swapped or repeated records would not compare equal.
  std::vector<ecosystem::LocalRun> runs;
  for (int i = 0; i < 3; ++i)
    runs.push_back({.id = std::to_string(i),
                    .title = "tab\there \"quoted\"",
                    .workspace = "/w/\xC3\xA9",
                    .status = "complete",
                    .summary = std::string("ctl\x01\x1f\\end"),
                    .updated_at = 1'700'000'000'000u + static_cast<std::uint64_t>(i),
                    .session = "s"});
  const std::string text = ecosystem::activity_history_text(runs);
  const auto plain = ecosystem::read_plain_activity_history(text);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, runs);
  // The general reader must agree as well, or a mistake shared by the writer and the plain reader
  // would pass.
  EXPECT_EQ(record::from_text<std::vector<ecosystem::LocalRun>>(text).value(), runs);
}
