#pragma once
// Random version-4 UUIDs.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace buildloft {

std::array<std::uint8_t, 16> random_uuid_bytes();
// 32 lower-case hexadecimal digits, no hyphens.
std::string random_uuid_simple();
// 8-4-4-4-12 lower-case form.
std::string random_uuid_hyphenated();

// Whether a text is a UUID in one of its four usual text forms: 32
// hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, or
// "urn:uuid:" and that form. Digits of either case; any version.
bool parses_as_uuid(std::string_view text);

}  // namespace buildloft
