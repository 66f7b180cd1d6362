#pragma once
// UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF. Invalid input is replaced by U+FFFD once per maximal subpart.
#include <cstddef>
#include <string>
#include <string_view>

namespace buildloft {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The sequence at the front of some bytes.
struct Utf8Sequence {
  enum class Kind {
    Valid,       // one scalar value
    Invalid,     // a maximal invalid subpart
    Incomplete,  // the bytes end inside a sequence that could still be completed
  };
  Kind kind;
  std::size_t length;   // bytes of the scalar value, the subpart or the incomplete tail
  char32_t code_point;  // the scalar value when valid, else U+FFFD
};

// The sequence at the front of `bytes`, which must not be empty.
Utf8Sequence next_utf8_sequence(std::string_view bytes);
// Bytes of the longest prefix of `bytes` that is valid UTF-8.
std::size_t utf8_valid_prefix(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every maximal invalid subpart (an incomplete tail too) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Appends the UTF-8 form of `c`, which must be at most U+10FFFF.
void append_utf8(std::string& out, char32_t c);

// Unicode's White_Space property.
bool is_white_space(char32_t c);
// Trims White_Space characters from both ends; invalid UTF-8 is never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace buildloft
