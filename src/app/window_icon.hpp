#pragma once
// The window and tray icon, generated at build time from icons/32x32.rgba.
#include <cstdint>
#include <span>

namespace buildloft::app {
// The 32 x 32 RGBA window icon, generated from icons/32x32.rgba.
std::span<const std::uint8_t> window_icon_rgba();
}
