/*
 * Tests and folds characters by plain range comparison, independent of the locale; bytes outside
 * ASCII, such as those of UTF-8 sequences, pass through unchanged.
 */
#pragma once
// ASCII-only classes and case folding, for protocol texts (host names, digests, markers).
#include <cstddef>
#include <string>
#include <string_view>

namespace buildloft {

constexpr bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The size test keeps index i valid in both texts. "SHA256" equals "sha256", while "É" and "é"
// differ, since their bytes are not folded.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace buildloft
