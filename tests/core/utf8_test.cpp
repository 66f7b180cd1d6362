#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "support/samples.hpp"

using buildloft::testing::kReplacement;

using namespace buildloft;

namespace {


}  // namespace

TEST(Utf8, ValidityAndValidPrefix) {
  struct Case {
    std::string bytes;
    std::size_t valid_prefix;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"ab\xE2\x82\xAC" "c", 6},
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", 17},
      {std::string("a\0b", 3), 3},
      {std::string(20, 'x') + "\xFF", 20},  // after a run of ASCII
      {"ab\xE2\x82", 2},                   // cut short
      {"\xff", 0},
      {"\xc3", 0},
      {"\x80", 0},                         // a lone continuation byte
      {"\xc0\xaf", 0},                     // overlong
      {"\xe0\x80\xaf", 0},                 // overlong
      {"\xed\xa0\x80", 0},                 // a surrogate
      {"\xf4\x90\x80\x80", 0},             // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},             // not a lead byte
      {"\xf4\x8f\xbf\xbf", 4},             // U+10FFFF
      {"\xed\x9f\xbf", 3},                 // U+D7FF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_valid_prefix(c.bytes), c.valid_prefix) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size()) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, NextSequence) {
  using Kind = Utf8Sequence::Kind;
  struct Case {
    std::string bytes;
    Kind kind;
    std::size_t length;
    char32_t code_point;
  };
  const std::vector<Case> cases = {
      {"a", Kind::Valid, 1, U'a'},
      {"\xc3\xa9z", Kind::Valid, 2, U'\u00e9'},
      {"\xf0\x9f\x98\x80", Kind::Valid, 4, U'\U0001F600'},
      {"\xff", Kind::Invalid, 1, 0xFFFD},
      {"\xe2\x82x", Kind::Invalid, 2, 0xFFFD},  // the maximal subpart before "x"
      {"\xed\xa0\x80", Kind::Invalid, 1, 0xFFFD},
      {"\xf0\x9f\x98", Kind::Incomplete, 3, 0xFFFD},
      {"\xe2", Kind::Incomplete, 1, 0xFFFD},
  };
  for (const auto& c : cases) {
    const Utf8Sequence seq = next_utf8_sequence(c.bytes);
    EXPECT_EQ(seq.kind, c.kind) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(seq.code_point, c.code_point) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const struct {
    std::string bytes, expected;
  } cases[] = {
      {"plain \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xE2\x82x", kReplacement + "x"},                 // truncated sequence: one U+FFFD
      {"\xC0\x80", kReplacement + kReplacement},                    // overlong
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},            // surrogate
      {"\xF0\x9F\x98", kReplacement},                    // cut at the end
      {"\x82\xAC" "ok", kReplacement + kReplacement + "ok"},        // continuation bytes at the front: one each
      {"a\xFF" "b", "a" + kReplacement + "b"},
      {"\xE2\x82\xE2\x82\xAC", kReplacement + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, TrimsWhiteSpaceAtBothEnds) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85" "x\xC2\xA0", "x"},                  // NEL, NO-BREAK SPACE
      {"\xE3\x80\x80" "x\xE2\x80\xA8", "x"},          // IDEOGRAPHIC SPACE, LINE SEPARATOR
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},       // ZERO WIDTH SPACE is no White_Space
      {" \xC0\xA0x\xFF ", "\xC0\xA0x\xFF"},           // invalid bytes are kept, and stop the trim
      {" \xA0", "\xA0"},                              // a lone continuation byte is no space
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.expected) << ::testing::PrintToString(c.text);
}
