#pragma once
// SHA-256 through libsodium.
#include <string>
#include <string_view>

namespace buildloft {

// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace buildloft
