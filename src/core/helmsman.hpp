#pragma once
// The Helmsman service's origin, the one place it is written: the assistant,
// the ecosystem windows and the social console's device API and approved
// hosts all read it from here. Tests route its host to a loopback server.
#include <string_view>

namespace buildloft {

// An https origin on the default port: no path, no trailing "/".
inline constexpr std::string_view kHelmsmanOrigin = "https://helmsman.quorlenix.io";
inline constexpr std::string_view kHelmsmanHost = kHelmsmanOrigin.substr(std::string_view("https://").size());

}  // namespace buildloft
