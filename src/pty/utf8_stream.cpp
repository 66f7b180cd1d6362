#include "pty/utf8_stream.hpp"

#include <cstring>

namespace buildloft::pty {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The lead byte's count of continuation bytes and the range of the first one;
// 0 for a byte that cannot start a sequence.
std::size_t lead_info(std::uint8_t b, std::uint8_t& lo, std::uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    return 2;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    return 3;
  }
  return 0;
}

}  // namespace

void Utf8Stream::reset_sequence() {
  held_ = 0;
  needed_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
}

void Utf8Stream::feed(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;

  // Complete the sequence the previous chunk ended in.
  while (held_ > 0 && i < n) {
    const std::uint8_t b = p[i];
    if (b < lower_ || b > upper_) {
      out += kReplacement;
      reset_sequence();
      break;  // b starts over below
    }
    held_bytes_[held_++] = static_cast<char>(b);
    ++i;
    lower_ = 0x80;
    upper_ = 0xBF;
    if (--needed_ == 0) {
      out.append(held_bytes_, held_);
      reset_sequence();
    }
  }
  if (held_ > 0) return;

  out.reserve(out.size() + (n - i));
  std::size_t run = i;  // start of the valid bytes not yet copied
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      continue;
    }
    std::uint8_t lo, hi;
    const std::size_t need = lead_info(p[i], lo, hi);
    if (need == 0) {
      out.append(bytes.data() + run, i - run);
      out += kReplacement;
      run = ++i;
      continue;
    }
    std::size_t j = i + 1, k = 0;
    bool bad = false;
    for (; k < need && j < n; ++k, ++j) {
      const std::uint8_t c = p[j];
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
        bad = true;
        break;
      }
    }
    if (bad) {
      // The maximal subpart i..j-1 becomes one U+FFFD; p[j] starts over.
      out.append(bytes.data() + run, i - run);
      out += kReplacement;
      run = i = j;
      continue;
    }
    if (k < need) {
      out.append(bytes.data() + run, i - run);
      held_ = n - i;
      std::memcpy(held_bytes_, p + i, held_);
      needed_ = need - k;
      lower_ = k == 0 ? lo : 0x80;
      upper_ = k == 0 ? hi : 0xBF;
      return;
    }
    i = j;
  }
  out.append(bytes.data() + run, n - run);
}

void Utf8Stream::finish(std::string& out) {
  if (held_ > 0) out += kReplacement;
  reset_sequence();
}

std::size_t utf8_prefix_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t i = limit;
  while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::uint8_t lo, hi;
    const std::size_t need = lead_info(p[i], lo, hi);
    if (need == 0 || i + need >= n) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      const std::uint8_t c = p[i + k];
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace buildloft::pty
