/*
 * Hashes the whole input in one call, keeping no state between calls.
 */
#include "core/sha256.hpp"

#include <sodium.h>

namespace buildloft {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // 32 digest bytes give 64 digits; the extra byte holds sodium_bin2hex's terminating NUL.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace buildloft
