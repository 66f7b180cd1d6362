#pragma once
// Standard Base64 (with padding) through libsodium.
#include <optional>
#include <string>
#include <string_view>

namespace buildloft {

// The bytes of a text that is Base64 from its first to its last character
// (no spaces, no line breaks); nothing otherwise.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace buildloft
