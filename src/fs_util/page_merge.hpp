#pragma once
// Injects the body of an incoming page into an existing page once, inside a
// marked wrapper; a page that already carries the marker is left unchanged.
#include <string>
#include <string_view>

namespace buildloft::fs_util {

inline constexpr std::string_view kMergeMarker = "<!-- quorlenix-qel-inject -->";

std::string merge_html_body(std::string_view existing, std::string_view incoming);

}  // namespace buildloft::fs_util
