#pragma once
// Serving the embedded front end to the web views.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace buildloft::frontend {

inline constexpr std::string_view kPackagedOrigin = "buildloft://localhost";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost "
    "data:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; media-src asset: "
    "http://asset.localhost";

using Response = platform::PageResponse;

// Decompressed bytes of one stored file, or nothing.
std::optional<std::string> get_embedded_file(std::string_view key);
// The script hashes followed by the page's own (none).
std::vector<std::string> page_csp_hashes(std::string_view key);
// The policy of one page, with the hashes added to script-src and the media
// origin, when there is one, to media-src.
std::string page_policy(std::string_view key, std::string_view media_origin = {});
// Answers one request to the packaged origin.
Response serve_packaged_request(std::string_view url, std::string_view window_origin,
                                std::string_view media_origin = {});

}  // namespace buildloft::frontend
