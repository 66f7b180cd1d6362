/*
 * Makes UUIDs from libsodium's random bytes, prints them with or without hyphens, and separately
 * checks whether a text has the shape of a UUID.
 */
#include "core/uuid.hpp"

#include <sodium.h>

#include "core/panic.hpp"

namespace buildloft {

std::array<std::uint8_t, 16> random_uuid_bytes() {
  // Runs once, on the first call, even with several threads. sodium_init returns 1 when the
  // library is already initialised, so that counts as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium could not be initialised");
  std::array<std::uint8_t, 16> b;
  randombytes_buf(b.data(), b.size());
  // Sets the version and variant bits and leaves the other 122 random: the 13th hexadecimal digit
  // is always 4 and the 17th is 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

namespace {
std::string hex(const std::array<std::uint8_t, 16>& b, bool hyphens) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // These are byte indexes; the hyphens land at characters 8, 13, 18 and 23, where
    // parses_as_uuid expects them.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0f];
  }
  return out;
}
}  // namespace

bool parses_as_uuid(std::string_view text) {
  auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto hyphenated = [&](std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen ? s[i] != '-' : !hex_digit(s[i])) return false;
    }
    return true;
  };
  if (text.size() == 32) {
    for (char c : text)
      if (!hex_digit(c)) return false;
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated(text.substr(1, 36));
  // The prefix has 9 characters, so 45 leaves exactly the 36 of the hyphenated form. It is matched
  // in lower case only.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) return hyphenated(text.substr(9));
  return hyphenated(text);
}

std::string random_uuid_simple() { return hex(random_uuid_bytes(), false); }
std::string random_uuid_hyphenated() { return hex(random_uuid_bytes(), true); }

}  // namespace buildloft
