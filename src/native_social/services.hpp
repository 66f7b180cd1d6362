#pragma once
// The maker's hosts and the social sites the console reaches. Tests route
// these host names to loopback servers.
#include <array>
#include <string>
#include <string_view>

#include "core/helmsman.hpp"

namespace buildloft::native_social::services {

using buildloft::kHelmsmanHost;
// The paired device API; the only address the `http` action calls.
inline const std::string kDeviceApiPrefix = std::string(kHelmsmanOrigin) + "/api/vantorell/device/";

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
