// The page bridge's call messages: command, arguments, payload flag and what is refused.
#include "platform/page_message.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_identical.hpp"

using buildloft::json;
using buildloft::testing::identical;
using buildloft::kJsonTooDeep;
using buildloft::kMaxJsonDepth;
using buildloft::Result;
using buildloft::platform::PageMessage;
using buildloft::platform::parse_held_page_message;
using buildloft::platform::parse_page_message;

TEST(PageMessage, ReadsCommandArgumentsAndPayloadFlag) {
  auto m = parse_page_message(
      R"({"cmd":"path_exists","args":{"path":"/a\u00e9","n":[1,-2,3.5,true,null]},"bytes":true})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->command, "path_exists");
  EXPECT_EQ(m->args, json::parse(R"({"path":"/a\u00e9","n":[1,-2,3.5,true,null]})"));
  EXPECT_TRUE(m->bytes);

  auto plain = parse_page_message(R"({"cmd":"platform"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->args, json::object());
  EXPECT_FALSE(plain->bytes);
  // A later duplicate key wins, as the parser's own values do.
  EXPECT_EQ(parse_page_message(R"({"cmd":"a","cmd":"b"})")->command, "b");
}

TEST(PageMessage, RefusesAnythingButACallAndDeepNesting) {
  // A value in the arguments nests `depth` arrays.
  const auto with_value = [](std::size_t depth) {
    return R"({"cmd":"x","args":{"v":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(parse_page_message(with_value(kMaxJsonDepth))) << "a value as deep as the limit";
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100'000}}) {
    auto m = parse_page_message(with_value(depth));
    ASSERT_FALSE(m) << depth;
    EXPECT_EQ(m.error(), kJsonTooDeep) << depth;
  }
  for (const std::string& text : {std::string(""), std::string("[]"), std::string(R"({"args":{}})"),
                                  std::string(R"({"cmd":5})"), std::string(R"({"cmd":"x"} trailing)"),
                                  std::string(R"({"cmd":"x")"), std::string("{\"cmd\":\"x\0\"}", 12)}) {
    auto m = parse_page_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error(), "malformed call") << text;
  }
}

namespace {

// A call framed as the bridge writes it.
std::string message(std::string_view args) {
  return R"({"cmd":"c","args":)" + std::string(args) + R"(,"bytes":false})";
}

std::string nested(std::size_t depth, std::string_view after = "") {
  return message(std::string(depth, '[') + std::string(depth, ']')) + std::string(after);
}

std::string deep_objects(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) open += R"({"k":)", close += "}";
  return message(open + "1" + close);
}

}  // namespace

// The bridge's framing and a held text are both read as the full parser reads them.
TEST(PageMessage, QuickReadingsReadAsTheFullParserDoes) {
  const std::string big(3 << 20, 'x');
  const std::vector<std::string> texts = {
      // Numbers of every kind and range.
      message(R"([5, 0, -0, -5, 1.0, -0.0, 1e3, 1E+3, 1e-3, -1.5e-3, 0.1, 12.5e0])"),
      message(R"([123456789012345678, -123456789012345678, 1234567890123456789, -1234567890123456789])"),
      message(R"([18446744073709551615, 18446744073709551616, 9223372036854775807, 9223372036854775808])"),
      message(R"([-9223372036854775808, -9223372036854775809, 123456789012345678901234567890])"),
      message(R"([1e400, -1e400, 1e-400, 4.9e-324, 2.2250738585072011e-308, 1.7976931348623157e308])"),
      message(R"([1.7976931348623159e308, 3.141592653589793238462643383279502884197, 1e0000000000000000001])"),
      message(R"([0.1e-99999999999, 100000000000000000000000e-20, 7e22, 9007199254740993])"),
      // Keys, duplicates (the last wins) and the call's own fields.
      R"({"cmd":"a","cmd":"b","args":{"k":1,"k":[2]},"bytes":true})",
      R"({"args":{"x":{}},"bytes":false,"cmd":"later"})",
      R"({"cmd":"c","bytes":1})",
      R"(  {"cmd" : "c" , "args" : [ true , false , null , "" , [ ] , { } ] } )"
      "\t\r\n",
      // Near the bridge's framing: other members, spaces, a flag that is no boolean, escaped or
      // non-ASCII commands, the framing's own text inside the arguments.
      R"({"cmd":"a","args":{},"bytes":true})", R"({"cmd":"","args":{},"bytes":false})",
      R"({"cmd":"a","args":{},"cmd":"b","bytes":false})", R"({"cmd":"a","args":{},"bytes":true,"bytes":false})",
      R"({"cmd":"a","args":{} ,"bytes":false})", R"({"cmd":"a","args": 5,"bytes":false})",
      R"({"cmd":"a","args":,"bytes":false})", R"({"cmd":"a","args":{},"bytes":0})", R"({"cmd":"a","args":{}})",
      R"({"cmd":"a\"b","args":{},"bytes":false})", R"({"cmd":"a\u0041","args":{},"bytes":false})",
      "{\"cmd\":\"\xc3\xa9\",\"args\":{},\"bytes\":false}", "{\"cmd\":\"a\x01\",\"args\":{},\"bytes\":false}",
      "{\"cmd\":\"\xff\",\"args\":{},\"bytes\":false}", R"({"cmd":"a)", R"({"cmd":"a","args")",
      message(R"("x\",\"bytes\":false}")"), message(R"({"k":",\"bytes\":true}"})"), message("{}}"), message("{} {}"),
      message("[1],[2]"), message("null"), message(""), message(std::string("5\0x", 3)),
      message(std::string("[1]\0", 4)),
      // Escapes, code points and surrogate pairs.
      message(R"(["\"\\\/\b\f\n\r\t", "\u0000", "a\u0000b", "\u00e9\u20ac", "\ud83d\ude00", "\uD834\uDD1E"])"),
      message("[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\", \"\xf4\x8f\xbf\xbf\", \"\xef\xbf\xbf\"]"),
      message(R"({"\u0000key":"v", "\ud83d\ude00":1})"),
      // Refused strings: lone surrogates, bad escapes, invalid UTF-8, raw controls.
      message(R"(["\ud800"])"), message(R"(["\udc00"])"), message(R"(["\udfff x"])"),
      message(R"(["\ud800\u0041"])"), message(R"(["\ud800\ud800"])"), message(R"({"\udc00":1})"),
      message(R"(["\x41"])"), message(R"(["\u12"])"), message(R"(["\u12G4"])"), message(R"(["\'"])"),
      message("[\"\xff\"]"), message("[\"\xc0\x80\"]"), message("[\"\xc1\xbf\"]"), message("[\"\xed\xa0\x80\"]"),
      message("[\"\xed\xbf\xbf\"]"), message("[\"\xf4\x90\x80\x80\"]"), message("[\"\xf5\x80\x80\x80\"]"),
      message("[\"\xe2\x82\"]"), message("[\"\x80\"]"), message("[\"\x01\"]"), message("[\"\x1f\"]"),
      message(std::string("[\"a\0b\"]", 7)), message("[\"tab\there\"]"),
      message("[\"abcdefgh\x1fijklmnop\"]"), message("[\"abcdefghijklm\x01\"]"), message("[\"\x1e" "abcdefghijk\"]"),
      message("[\"abc\x7f\xc3\xa9\x20" "defghijklmnop\"]"),
      // Refused numbers and literals.
      message("[01]"), message("[-]"), message("[1.]"), message("[.5]"), message("[+1]"), message("[1e]"),
      message("[1e+]"), message("[NaN]"), message("[Infinity]"), message("[-Infinity]"), message("[tru]"),
      message("[nul]"), message("[True]"), message("[0x10]"),
      // Refused structure.
      "", " ", "[]", "\"cmd\"", "5", "null", R"({"cmd":5})", R"({"args":{}})", R"({"cmd":"x"} trailing)",
      R"({"cmd":"x"} {})", R"({"cmd":"x")", R"({"cmd":"x",})", R"({"cmd":"x","args":[1,]})", R"({'cmd':"x"})",
      R"({"cmd":"x"/* c */})", R"({cmd:"x"})", R"({"cmd" "x"})", R"({"cmd":"x"]})",
      std::string(R"({"cmd":"x"})") + std::string(1, '\0'), std::string(R"({"cmd":"x"})") + std::string("\0 ", 2),
      "\xef\xbb\xbf" R"({"cmd":"bom"})", "\xef\xbb" R"({"cmd":"x"})",
      // Nesting up to and past the limit, counted as before.
      nested(kMaxJsonDepth), nested(kMaxJsonDepth + 1), nested(kMaxJsonDepth + 2), nested(100'000),
      nested(kMaxJsonDepth + 1, "garbage"),
      message(std::string(kMaxJsonDepth + 1, '[') + "1,x"), message(std::string(kMaxJsonDepth, '[') + "1,x"),
      deep_objects(kMaxJsonDepth - 1), deep_objects(kMaxJsonDepth), deep_objects(kMaxJsonDepth + 1),
      std::string(kMaxJsonDepth + 5, '['),
      // Large strings with escapes around the slice edges.
      message("[\"" + big + "\"]"), message("[\"" + big + "\\n\\u00e9\\ud83d\\ude00\xf0\x9f\x98\x80" + big + "\"]"),
      message("[\"" + big + "\\ud800\"]"),
      message("[\"" + big + "\x01\"]"), message("[\"" + big),
      // Several long strings: the longest takes over the text, the others are copied.
      message("[\"" + big.substr(0, 70000) + "\", {\"k\": \"" + big + "y\"}, \"" + big.substr(0, 1 << 17) + "\"]"),
  };
  // Long strings counted from one byte on: every string of the small texts takes the quick way.
  for (const std::size_t long_string : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 16}) {
    for (const std::string& text : texts) {
      const std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
      const Result<PageMessage> full = parse_page_message(text.begin(), text.end());
      std::string held = text;
      for (const Result<PageMessage>& quick :
           {parse_page_message(std::string_view(text)), parse_held_page_message(held, long_string)}) {
        ASSERT_EQ(full.has_value(), quick.has_value()) << long_string << ": " << shown;
        if (!full) {
          EXPECT_EQ(full.error(), quick.error()) << long_string << ": " << shown;
          continue;
        }
        EXPECT_EQ(full->command, quick->command) << long_string << ": " << shown;
        EXPECT_EQ(full->bytes, quick->bytes) << long_string << ": " << shown;
        EXPECT_TRUE(identical(full->args, quick->args))
            << long_string << ": " << shown << "\n" << full->args.dump() << "\n" << quick->args.dump();
      }
    }
  }
}

TEST(PageMessage, LongestStringTakesOverTheHeldText) {
  // A large call's payload is not copied: the argument keeps the text's buffer.
  const std::string payload(3 << 20, 'p');
  std::string held = R"({"cmd":"c","args":{"name":"n","data":")" + payload + R"("}})";
  const char* buffer = held.data();
  const Result<PageMessage> m = parse_held_page_message(held);
  ASSERT_TRUE(m) << m.error();
  const std::string& data = m->args["data"].get_ref<const std::string&>();
  EXPECT_EQ(data, payload);
  EXPECT_EQ(data.data(), buffer);
  EXPECT_EQ(m->args["name"], "n");
}
