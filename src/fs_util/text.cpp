/*
 * Lower-cases UTF-8 text one code point at a time with the C library's towlower_l, in a fixed
 * C.UTF-8 character locale, so the result does not depend on the locale of the process.
 */
#include "fs_util/text.hpp"

#include <locale.h>

#include <cstdint>
#include <cwctype>

#include "core/utf8.hpp"

namespace buildloft::fs_util {

namespace {

// Made once, on first use, and kept for the life of the process. When neither spelling of the name
// is known it is null, and lower then leaves non-ASCII characters unchanged.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = utf8_locale();
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

void append_lower_unicode(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      const char c = static_cast<char>(s[i]);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      ++i;
      continue;
    }
    const Utf8Sequence seq = next_utf8_sequence(text.substr(i));
    const char32_t c = seq.code_point;
    if (seq.kind != Utf8Sequence::Kind::Valid) {
      // An ill-formed sequence becomes a replacement character, and the scan goes on after it.
      out += kReplacementCharacter;
    } else if (c == 0x130) {
      // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to two code points.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, lower(c));
    }
    i += seq.length;
  }
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower_unicode(out, text);
  return out;
}

}  // namespace buildloft::fs_util
