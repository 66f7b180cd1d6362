#pragma once
// The maker's release service: where the update manifest, the installers and
// their signatures live. Tests route this host name to loopback servers.
#include <string_view>

namespace buildloft::updater::services {

inline constexpr std::string_view kReleaseHost = "releases.quorlenix.io";
// RELEASE_ENDPOINT: https, default port 443, no trailing "/".
inline constexpr std::string_view kReleaseEndpoint = "https://releases.quorlenix.io";
inline constexpr std::string_view kManifestPath = "/downloads/buildloft-manifest.json";

}  // namespace buildloft::updater::services
