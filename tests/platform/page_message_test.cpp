// The page bridge's call messages: command, arguments, payload flag and what is refused.
#include "platform/page_message.hpp"

#include <gtest/gtest.h>

#include <string>

using buildloft::json;
using buildloft::kJsonTooDeep;
using buildloft::kMaxJsonDepth;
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
