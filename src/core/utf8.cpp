/*
 * Decodes, checks, repairs, encodes and trims UTF-8, with one scanner deciding for all readers
 * what a valid sequence is. The scanner reports a kind and a length for the front of the input,
 * and the loops here advance by that length. Nothing is kept between calls.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace buildloft {

namespace {

// The sequence at s[0..n), n > 0.
inline Utf8Sequence scan(const unsigned char* s, std::size_t n) {
  const unsigned char b = s[0];
  if (b < 0x80) return {Utf8Sequence::Kind::Valid, 1, b};
  std::size_t need;
  // Narrowing this range for four lead bytes rules out bad code points early: E0 and F0 would
  // otherwise allow overlong forms, ED surrogates, and F4 values above U+10FFFF. Lead bytes C0 and
  // C1 are refused outright as overlong.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  char32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Sequence::Kind::Invalid, 1, 0xFFFD};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return {Utf8Sequence::Kind::Incomplete, i, 0xFFFD};
    const unsigned char c = s[i];
    // The length leaves out the offending byte, which may start a character of its own. E2 82 41
    // is invalid with length 2, so the 'A' is still read next.
    if (c < lo || c > hi) return {Utf8Sequence::Kind::Invalid, i, 0xFFFD};
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {Utf8Sequence::Kind::Valid, need + 1, cp};
}

}  // namespace

Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  return scan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      // Runs of ASCII eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t word;
        // Copying avoids an unaligned read. The mask tests the top bit of all eight bytes at once,
        // so byte order does not matter.
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      continue;
    }
    const Utf8Sequence seq = scan(s + i, n - i);
    if (seq.kind != Utf8Sequence::Kind::Valid) break;
    i += seq.length;
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

// Picks the shortest form for the value, six bits to each continuation byte: U+20AC becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t good = utf8_valid_prefix(bytes);
    out.append(bytes.data(), good);
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    out += kReplacementCharacter;
    // The prefix ended at a faulty sequence, whose length is at least 1, so each round makes
    // progress and emits one replacement.
    bytes.remove_prefix(next_utf8_sequence(bytes).length);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const Utf8Sequence seq = next_utf8_sequence(text.substr(begin, end - begin));
    if (seq.kind != Utf8Sequence::Kind::Valid || !is_white_space(seq.code_point)) break;
    begin += seq.length;
  }
  while (end > begin) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (s[start] & 0xC0) == 0x80) --start;
    const Utf8Sequence seq = next_utf8_sequence(text.substr(start, end - start));
    // The sequence must end exactly at the end of the text. For a space followed by a stray 0x80,
    // the backward step lands on the space, whose length 1 falls short, so nothing is trimmed.
    if (seq.kind != Utf8Sequence::Kind::Valid || start + seq.length != end || !is_white_space(seq.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace buildloft
