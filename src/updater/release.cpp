/*
 * Decides which release data the updater accepts: it parses versions, checks addresses, picks
 * artifacts from a manifest and verifies detached Ed25519 signatures. A ReleaseTrust carries the
 * host, key and key id into these checks; built_in_release_trust fills it from build constants,
 * and values that do not parse leave the key or key id unset. An artifact is matched by key id
 * alone, so its signature is proved only later, when verify_update_signature gets the complete
 * data. Parsing failures come back as nullopt, false or a failed Status, while a libsodium that
 * cannot start throws.
 */
#include "updater/release.hpp"

#include <sodium.h>

#include <mutex>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "updater/release_key.hpp"
#include "updater/services.hpp"

namespace buildloft::updater {

namespace {

// If the initialisation throws, call_once leaves the flag unset, so the next caller tries again.
void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  });
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex has accepted; anything else would give a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The returned pointer refers to the string inside the JSON value, so it must not outlive it. A
// missing member and one of another type both give null.
const std::string* text_member(const json& value, std::string_view key) {
  const json* v = json_member(value, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<std::array<unsigned char, 32>> parse_release_key(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) {
    if (!is_hex(hex[2 * i]) || !is_hex(hex[2 * i + 1])) return std::nullopt;
    // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167.
    key[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return key;
}

bool valid_release_key_id(std::string_view id) {
  // The fixed length also rules out an empty id, which lets an empty key_id in ReleaseTrust mean
  // that none is configured.
  if (id.size() != 25) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("._:+/=-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

ReleaseTrust built_in_release_trust() {
  ReleaseTrust trust;
  trust.host = std::string(services::kReleaseHost);
  trust.sources = {std::string(services::kReleaseEndpoint) + std::string(services::kManifestPath)};
  trust.key = parse_release_key(build::kReleasePublicKeyHex);
  if (valid_release_key_id(build::kReleaseKeyId)) trust.key_id = std::string(build::kReleaseKeyId);
  return trust;
}

std::string platform_name() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no release platform for this architecture"
#endif
}

// These names are the keys looked up in the manifest's platforms object, for example
// linux-x86_64-setup and linux-x86_64-portable.
std::array<std::string, 2> artifact_kinds() { return {platform_name() + "-setup", platform_name() + "-portable"}; }

// Each dot-separated piece gives the number it starts with, or 0 if it starts with none: "v1.4b.x"
// becomes 1, 4, 0. The result has at least one element, even for empty text.
Version parse_version(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  Version out;
  for (;;) {
    const auto dot = t.find('.');
    const std::string_view piece = t.substr(0, dot);
    std::uint64_t n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so n * 10 + digit cannot wrap around; a piece too large for 64
      // bits counts as 0.
      if (n > (UINT64_MAX - digit) / 10) {
        n = 0;  // does not fit
        break;
      }
      n = n * 10 + digit;
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return out;
}

// Compares numerically from the left, so 1.10 is newer than 1.9. Equal versions, including 1.2 and
// 1.2.0, give false in both directions.
bool compare_versions(std::string_view a, std::string_view b) {
  const Version va = parse_version(a), vb = parse_version(b);
  for (std::size_t i = 0; i < std::max(va.size(), vb.size()); ++i) {
    const std::uint64_t x = i < va.size() ? va[i] : 0, y = i < vb.size() ? vb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool is_trusted_release_url(std::string_view text, std::string_view host) {
  if (text.find('#') != std::string_view::npos) return false;
  std::string_view t = trim_white_space(text);
  if (!t.starts_with("https://")) return false;
  t.remove_prefix(8);
  const std::string_view authority = t.substr(0, t.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view name = authority.substr(0, colon);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (ascii_lower(name) != host) return false;
  return colon == std::string_view::npos || authority.substr(colon + 1) == "443";
}

std::optional<ReleaseArtifact> read_release_artifact(const json& platforms, const std::string& kind,
                                                     const ReleaseTrust& trust) {
  const json* artifact = json_member(platforms, kind);
  if (!artifact || !artifact->is_object()) return std::nullopt;
  const std::string* url = text_member(*artifact, "url");
  const std::string* sha = text_member(*artifact, "sha256");
  const json* signature = json_member(*artifact, "signature");
  if (!url || !sha || !signature || !signature->is_object()) return std::nullopt;
  const std::string* algorithm = text_member(*signature, "algorithm");
  const std::string* key_id = text_member(*signature, "keyId");
  const std::string* signature_url = text_member(*signature, "url");
  if (!algorithm || *algorithm != "Ed25519" || !signature_url) return std::nullopt;
  // An empty configured id is refused first, so a manifest with an empty keyId cannot match it.
  if (trust.key_id.empty() || !key_id || *key_id != trust.key_id) return std::nullopt;
  return ReleaseArtifact{kind, *url, *sha, *signature_url};
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

Status verify_update_signature(std::string_view data, std::string_view signature_text, const ReleaseTrust& trust) {
  sodium_once();
  const std::string_view b64 = trim_white_space(signature_text);
  // Room for the decoded bytes plus a spare group: the 88 characters of a 64-byte signature give
  // 88 / 4 * 3 + 3 = 69.
  std::string decoded(b64.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Standard alphabet, padding required, nothing skipped; non-canonical
  // trailing bits are refused.
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), b64.data(), b64.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return fail("Update signature is not valid Base64");
  // Checked before verifying, because crypto_sign_verify_detached takes no signature length and
  // reads 64 bytes.
  if (length != crypto_sign_BYTES) return fail("Update signature is not 64-byte Ed25519");
  if (!trust.key ||
      ::crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(decoded.data()),
                                    reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                    trust.key->data()) != 0)
    return fail("Ed25519 verification failed for downloaded update");
  return {};
}

// Only the last path segment counts, without query or fragment: "/a/app.tar.gz?x=1.2" gives "gz".
// A segment with no dot, or with its only dot in front, gives "update".
std::string update_file_extension(std::string_view url) {
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  const auto slash = path.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (segment.empty() || segment == "." || segment == "..") return "update";
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "update";
  return std::string(segment.substr(dot + 1));
}

}  // namespace buildloft::updater
