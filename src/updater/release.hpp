#pragma once
// Release rules of the self-update: version numbers, the trusted release
// origin, the manifest's artifacts and the detached Ed25519 signature.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime_area.hpp"
#include "core/sha256.hpp"

namespace buildloft::updater {

// Where releases come from and the key that signs them. Without a key or key
// id no manifest artifact matches and no signature verifies.
struct ReleaseTrust {
  std::string host;                  // RELEASE_ENDPOINT's host name
  std::vector<std::string> sources;  // manifest addresses, tried in order
  std::optional<std::array<unsigned char, 32>> key;
  std::string key_id;  // 25 characters; empty when none is configured
};

// The build's trust: the release service and the key given to CMake.
ReleaseTrust built_in_release_trust();
// 64 hexadecimal digits of a raw Ed25519 public key.
std::optional<std::array<unsigned char, 32>> parse_release_key(std::string_view hex);
bool valid_release_key_id(std::string_view id);

// Time limits and sizes of the update commands.
struct UpdateLimits {
  std::chrono::milliseconds manifest_timeout{10'000};
  std::chrono::milliseconds download_timeout{180'000};
  std::uint64_t installer_max = 524'288'000;
  std::uint64_t signature_max = 1'024;
  std::uint64_t store_quota = 2'147'483'648;
  RuntimeMaxAge store_expiry{604'800, 0};
};

// The manifest's platform names on this build: linux-x86_64-setup, ...
std::string platform_name();  // "linux-" + the build's architecture
std::array<std::string, 2> artifact_kinds();

using Version = std::vector<std::uint64_t>;

Version parse_version(std::string_view text);
// True when a is newer than b (missing parts count as 0).
bool compare_versions(std::string_view a, std::string_view b);
bool is_trusted_release_url(std::string_view text, std::string_view host);

struct ReleaseArtifact {
  std::string kind;
  std::string url;
  std::string sha256;
  std::string signature_url;
};

std::optional<ReleaseArtifact> read_release_artifact(const json& platforms, const std::string& kind,
                                                     const ReleaseTrust& trust);

// 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);
using buildloft::sha256_hex;
Status verify_update_signature(std::string_view data, std::string_view signature_text, const ReleaseTrust& trust);
std::string update_file_extension(std::string_view url);

}  // namespace buildloft::updater
