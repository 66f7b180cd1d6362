#pragma once
// Which renderer the terminal panes of the pages use, from what is known of
// the GL that the web views draw with.
#include <string>
#include <string_view>

namespace buildloft::platform {

// The GL behind the display: a GPU's, a software rasterizer's (llvmpipe,
// softpipe), none at all, or not known.
enum class GlKind { Hardware, Software, Absent, Unknown };

struct GraphicsFacts {
  GlKind gl = GlKind::Unknown;
  // Environment variables that bear on it: LIBGL_ALWAYS_SOFTWARE,
  // GALLIUM_DRIVER, WEBKIT_DISABLE_COMPOSITING_MODE, and the user's choice
  // QUORLENIX_BUILDLOFT_TERMINAL_RENDERER ("webgl" or "dom").
  std::string always_software, gallium_driver, compositing_disabled, chosen;
};

// The GL of an EGL device from its extension list.
GlKind gl_kind_of_device(std::string_view device_extensions);
// The GL of a GL_RENDERER text ("llvmpipe (LLVM 15.0.6, 256 bits)", say).
GlKind gl_kind_of_renderer(std::string_view renderer);

// "webgl" where WebGL is drawn by a GPU (or nothing says otherwise), "dom"
// where every frame of it would be drawn in software; the user's choice first.
std::string_view terminal_renderer(const GraphicsFacts& facts);

// Whether web views composite their pages with GL: not where the GL is a
// software rasterizer or missing, unless the user chose WebGL terminals.
bool accelerated_compositing(const GraphicsFacts& facts);

// The page script that hands the choice to program pages:
// window.__BUILDLOFT_GRAPHICS__ = { terminalRenderer, gl }.
std::string graphics_script(const GraphicsFacts& facts);

}  // namespace buildloft::platform
