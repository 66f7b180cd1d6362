#pragma once
// The maker's services the assistant talks to or accepts result links from.
// Tests route these host names to loopback servers.
#include <string_view>

#include "core/helmsman.hpp"

namespace buildloft::assistant::services {

using buildloft::kHelmsmanHost;
inline constexpr std::string_view kHelmsmanBase = kHelmsmanOrigin;
// The music service and the account portal: result links may come from them too.
inline constexpr const char* kMelodyHost = "melody.quorlenix.io";
inline constexpr const char* kPortalHost = "portal.quorlenix.io";

inline constexpr const char* kLoginPath = "/api/auth/login";
inline constexpr const char* kStreamPath = "/api/chat/stream";
inline constexpr const char* kCancelPath = "/api/chat/cancel";

}  // namespace buildloft::assistant::services
