#include "core/uuid.hpp"

#include <sodium.h>

#include "core/panic.hpp"

namespace buildloft {

std::array<std::uint8_t, 16> random_uuid_bytes() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium could not be initialised");
  std::array<std::uint8_t, 16> b;
  randombytes_buf(b.data(), b.size());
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
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0f];
  }
  return out;
}
}  // namespace

std::string random_uuid_simple() { return hex(random_uuid_bytes(), false); }
std::string random_uuid_hyphenated() { return hex(random_uuid_bytes(), true); }

}  // namespace buildloft
