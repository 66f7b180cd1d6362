#pragma once
// The maker's hosts and the social sites the console reaches. Tests route
// these host names to loopback servers.
#include <array>
#include <string_view>

namespace buildloft::native_social::services {

inline constexpr std::string_view kHelmsmanHost = "helmsman.quorlenix.io";
// The Helmsman service: an https origin, no path, no trailing "/".
inline constexpr std::string_view kHelmsmanBase = "https://helmsman.quorlenix.io";
// The paired device API; the only address the `http` action calls.
inline constexpr std::string_view kDeviceApiPrefix = "https://helmsman.quorlenix.io/api/vantorell/device/";

// Hosts a publication window may be opened on or sent to, compared exactly.
inline constexpr std::array<std::string_view, 12> kApprovedSocialHosts = {
    kHelmsmanHost,
    "instagram.com",
    "www.instagram.com",
    "facebook.com",
    "www.facebook.com",
    "web.facebook.com",
    "m.facebook.com",
    "x.com",
    "www.youtube.com",
    "studio.youtube.com",
    "tiktok.com",
    "www.tiktok.com",
};

}  // namespace buildloft::native_social::services
