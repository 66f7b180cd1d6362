#pragma once
// Random version-4 UUIDs.
#include <array>
#include <cstdint>
#include <string>

namespace buildloft {

std::array<std::uint8_t, 16> random_uuid_bytes();
// 32 lower-case hexadecimal digits, no hyphens.
std::string random_uuid_simple();
// 8-4-4-4-12 lower-case form.
std::string random_uuid_hyphenated();

}  // namespace buildloft
