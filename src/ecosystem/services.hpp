#pragma once
// The maker's web services that the ecosystem windows open. Tests route these
// host names to loopback servers.
#include <string_view>

#include "core/helmsman.hpp"

namespace buildloft::ecosystem::services {

inline constexpr std::string_view kPortalHost = "portal.quorlenix.io";
using buildloft::kHelmsmanHost;
inline constexpr std::string_view kMelodyHost = "melody.quorlenix.io";
inline constexpr std::string_view kReleasesHost = "releases.quorlenix.io";
inline constexpr std::string_view kForumHost = "forum.quorlenix.io";

}  // namespace buildloft::ecosystem::services
