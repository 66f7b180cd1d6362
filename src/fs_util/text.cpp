#include "fs_util/text.hpp"

#include <locale.h>

#include <cstdint>
#include <cwctype>

namespace buildloft::fs_util {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at s[0..n); `len` is its length, or the length of the
// maximal invalid subpart when the result is kInvalid.
char32_t decode(const unsigned char* s, std::size_t n, std::size_t& len) {
  const unsigned char b = s[0];
  len = 1;
  if (b < 0x80) return b;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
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
    return kInvalid;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return kInvalid;
    const unsigned char c = s[i];
    if (c < lo || c > hi) return kInvalid;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    len = i + 1;
  }
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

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

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    if (decode(s + i, n - i, len) == kInvalid) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + 8);
  std::size_t i = 0;
  while (i < n) {
    std::size_t len;
    if (decode(s + i, n - i, len) == kInvalid)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.data() + i, len);
    i += len;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len;
    const char32_t c = decode(s + begin, end - begin, len);
    if (c == kInvalid || !is_white_space(c)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (s[start] & 0xC0) == 0x80) --start;
    std::size_t len;
    const char32_t c = decode(s + start, end - start, len);
    if (c == kInvalid || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
    std::size_t len;
    const char32_t c = decode(s + i, n - i, len);
    if (c == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else if (c == 0x130) {
      // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to two code points.
      out += "i\xCC\x87";
    } else {
      encode(out, lower(c));
    }
    i += len;
  }
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower_unicode(out, text);
  return out;
}

}  // namespace buildloft::fs_util
