/*
 * Tests the JSON helpers against fixed limits and against the library beneath them. Texts go
 * through parse_json, which must give a value or an error string and refuse nesting past 512
 * levels, raw NUL bytes and bad syntax. Values built in memory go through json_depth and
 * check_json_depth, and json_text is compared with the library's own dump. The parsing tables
 * reduce a result to one string with show.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "support/nested_json.hpp"

using namespace buildloft;
using buildloft::testing::nested_text;
using buildloft::testing::nested_value;

namespace {

// Folds value and error into one comparable string: a parsed [[]] gives "ok 2", a refusal gives
// "error " and its message.
std::string show(const Result<json>& r) { return r ? "ok " + std::to_string(json_depth(*r)) : "error " + r.error(); }

}  // namespace

TEST(JsonDepth, TextsAreRefusedPastTheLimit) {
  const std::string too_deep = "error " + std::string(kJsonTooDeep);
  struct Case {
    const char* name;
    std::string text;
    // Levels allowed on top of 512: with 1, an object around 512 arrays passes at depth 513, and
    // around 513 arrays it is refused.
    std::size_t wrapping;
    std::string expected;
  } cases[] = {
      {"scalar", "1", 0, "ok 0"},
      {"empty array", "[]", 0, "ok 1"},
      {"512 arrays", nested_text(512), 0, "ok 512"},
      {"513 arrays", nested_text(513), 0, too_deep},
      {"100,000 arrays", nested_text(100'000), 0, too_deep},
      {"100,000 unclosed arrays", std::string(100'000, '['), 0, too_deep},
      {"512 levels of objects and arrays",
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "{\"a\":[";
         s += "1";
         for (int i = 0; i < 256; ++i) s += "]}";
         return s;
       }(),
       0, "ok 512"},
      {"513 levels of objects and arrays", "[" + [] {
         std::string s;
         // 256 rounds of two levels make 512, and the outer brackets make 513; the innermost array
         // counts although it is empty.
         for (int i = 0; i < 256; ++i) s += "{\"a\":[";
         for (int i = 0; i < 256; ++i) s += "]}";
         return s;
       }() + "]",
       0, too_deep},
      {"a wrapping object with 512 below it", "{\"k\":" + nested_text(512) + "}", 1, "ok 513"},
      {"a wrapping object with 513 below it", "{\"k\":" + nested_text(513) + "}", 1, too_deep},
      {"deep but wide stays within", "[" + nested_text(300) + "," + nested_text(511) + "]", 0, "ok 512"},
  };
  // Sibling depths do not add up: the wide case is 1 + max(300, 511) = 512.
  for (const auto& c : cases) EXPECT_EQ(show(parse_json(c.text, c.wrapping)), c.expected) << c.name;
}

TEST(JsonDepth, OtherFaultsGiveTheParsersText) {
  for (const char* text : {"", "[1,", "{\"a\" 1}", "[1] x", "tru", "1e999999", "// c\n1", "\"\xff\""}) {
    std::string thrown;
    try {
      (void)json::parse(text);
    } catch (const json::exception& e) {
      // The expected message comes from the library itself, so the test holds no copy of its
      // wording.
      thrown = e.what();
    }
    ASSERT_FALSE(thrown.empty()) << text;
    EXPECT_EQ(show(parse_json(text)), "error " + thrown) << text;
  }
  EXPECT_EQ(*parse_json(R"( {"b":[1,2.5,"x",null,true],"a":{}} )"),
            json::parse(R"({"a":{},"b":[1,2.5,"x",null,true]})"));
}

TEST(JsonNul, ATextHoldingARawNulIsRefusedWhole) {
  using namespace std::string_literals;
  const std::string refused = "error " + std::string(kJsonHoldsNul);
  const struct {
    // The s literals carry their length, so the bytes after a NUL stay in the text.
    std::string text;
    std::string expected;
  } cases[] = {
      {"[\"A\"]\0,\"B\"]"s, refused},  // the lexer alone would read ["A"]
      {"[1]\0"s, refused},
      {"[1] \0 "s, refused},
      {"\0"s, refused},
      {"[1,\0 2]"s, refused},
      {"[\"a\0b\"]"s, refused},
      {"{\"a\0\":1}"s, refused},
      {"[\0"s + std::string(600, '['), refused},
      {R"(["\u0000", "a\u0000b"])", "ok 1"},
      {"[1]", "ok 1"},
  };
  for (const auto& c : cases) {
    // dump escapes the NUL, so a failing case prints readably.
    const std::string shown = json(c.text).dump().substr(0, 60);
    EXPECT_EQ(show(parse_json(c.text)), c.expected) << shown;
    // The iterator form, over contiguous characters and over a list read once, in order.
    EXPECT_EQ(show(parse_json(c.text.begin(), c.text.end())), c.expected) << shown;
    const std::list<char> list(c.text.begin(), c.text.end());
    EXPECT_EQ(show(parse_json(list.begin(), list.end())), c.expected) << shown;
  }
}

TEST(JsonDepth, BuiltValuesAreCountedWithoutRecursion) {
  EXPECT_EQ(json_depth(json(3)), 0u);
  EXPECT_EQ(json_depth(json::object()), 1u);
  // Object, array, object, empty array: 4 levels.
  EXPECT_EQ(json_depth(json{{"a", {1, {{"b", json::array()}}}}}), 4u);
  EXPECT_TRUE(check_json_depth(nested_value(512)));
  EXPECT_EQ(check_json_depth(nested_value(513)).error(), kJsonTooDeep);
  const json deep = nested_value(100'000);
  EXPECT_EQ(check_json_depth(deep).error(), kJsonTooDeep);
  EXPECT_EQ(json_depth(deep), 100'000u);
  EXPECT_EQ(json_depth(deep, 600), 601u);  // stops once past the limit
}

// The answer writer gives the library's own compact text, whatever the
// strings hold, short or long.
TEST(JsonText, WritesWhatTheLibraryWrites) {
  const std::string base64(70000, 'Q');
  const std::string spaced = std::string(5000, 'a') + " b/c+=";
  // The quote sits between two plain runs of 70,000 characters, while the backslash, control, DEL
  // and long UTF-8 cases put theirs after 5,000, so a slip late in a long string shows.
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      {"scalars", ordered_json::array({nullptr, true, false, 0, -7, 18446744073709551615ull, 0.5, 1e300, ""})},
      {"empty containers", ordered_json::parse(R"({"a":{},"b":[],"":[[]]})")},
      {"order kept", ordered_json::parse(R"({"z":1,"a":2,"m":{"y":[3,{"b":4,"a":5}]}})")},
      {"long plain", ordered_json{{"body", base64}, {"contentType", "video/mp4"}, {"status", 200}}},
      {"long with spaces", ordered_json::array({spaced})},
      {"long with a quote", ordered_json::array({base64 + "\"" + base64})},
      {"long with a backslash", ordered_json::array({std::string(5000, 'x') + "\\"})},
      {"long with a control", ordered_json::array({std::string(5000, 'x') + "\n\x01"})},
      {"long with DEL", ordered_json::array({std::string(5000, 'x') + "\x7f"})},
      {"long UTF-8", ordered_json::array({std::string(5000, 'x') + "\xc3\xa9\xe2\x82\xac"})},
      {"long invalid UTF-8", ordered_json::array({std::string(5000, 'x') + "\xff\xfe"})},
      {"short invalid UTF-8", ordered_json::array({"\xc3"})},
      {"escaped keys", ordered_json{{"a\"b", 1}, {"\xff", 2}, {std::string(5000, 'k'), 3}}},
  };
  for (const auto& [name, value] : cases) {
    // The reference is compact, keeps UTF-8 unescaped, and puts a replacement character for
    // invalid bytes where the default handler would throw.
    EXPECT_EQ(json_text(value), value.dump(-1, ' ', false, json::error_handler_t::replace)) << name;
  }
}
