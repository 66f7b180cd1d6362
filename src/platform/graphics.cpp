/*
 * Decides from a GraphicsFacts whether terminals draw with WebGL or the DOM and whether web views
 * composite with GL, and writes the terminal choice into a page script. Two classifiers turn EGL
 * and GL text into a GlKind. software_gl weighs that kind against the environment values, and both
 * decisions rest on it. An Unknown kind does not count as software.
 */
#include "platform/graphics.hpp"

#include <array>

#include "core/ascii.hpp"

namespace buildloft::platform {

namespace {

bool has_word(std::string_view list, std::string_view word) {
  // A hit counts only between spaces or the ends of the list: EGL_EXT_device_drm found inside
  // EGL_EXT_device_drm_render_node is followed by "_", so the search goes on.
  for (std::size_t at = list.find(word); at != std::string_view::npos; at = list.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) return true;
  }
  return false;
}

// An environment flag that is set and says yes.
bool says_yes(std::string_view value) {
  return !value.empty() && value != "0" && ascii_lower(value) != "false";
}

std::string_view gl_name(GlKind kind) {
  switch (kind) {
    case GlKind::Hardware: return "hardware";
    case GlKind::Software: return "software";
    case GlKind::Absent: return "none";
    case GlKind::Unknown: break;
  }
  return "unknown";
}

}  // namespace

GlKind gl_kind_of_device(std::string_view extensions) {
  if (has_word(extensions, "EGL_MESA_device_software")) return GlKind::Software;
  if (has_word(extensions, "EGL_EXT_device_drm") || has_word(extensions, "EGL_EXT_device_drm_render_node"))
    return GlKind::Hardware;
  return GlKind::Unknown;
}

GlKind gl_kind_of_renderer(std::string_view renderer) {
  if (renderer.empty()) return GlKind::Unknown;
  const std::string lower = ascii_lower(renderer);
  static constexpr std::array<std::string_view, 6> kSoftware = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                                "swiftshader", "lavapipe"};
  for (std::string_view name : kSoftware)
    if (lower.find(name) != std::string::npos) return GlKind::Software;
  return GlKind::Hardware;
}

namespace {

// GL drawn in software, or none.
bool software_gl(const GraphicsFacts& facts) {
  // The environment outweighs the detected kind: gallium_driver "llvmpipe" gives true even when gl
  // is Hardware. An empty driver name classifies as Unknown and decides nothing.
  if (says_yes(facts.always_software) || gl_kind_of_renderer(facts.gallium_driver) == GlKind::Software) return true;
  return facts.gl == GlKind::Software || facts.gl == GlKind::Absent;
}

}  // namespace

std::string_view terminal_renderer(const GraphicsFacts& facts) {
  const std::string chosen = ascii_lower(facts.chosen);
  // Returns literals because a view into the local string would dangle after the return. Any other
  // choice falls through to the facts.
  if (chosen == "webgl" || chosen == "dom") return chosen == "webgl" ? "webgl" : "dom";
  return software_gl(facts) || says_yes(facts.compositing_disabled) ? "dom" : "webgl";
}

bool accelerated_compositing(const GraphicsFacts& facts) {
  // A choice of "dom" does not turn compositing off; only software or absent GL does.
  return ascii_lower(facts.chosen) == "webgl" || !software_gl(facts);
}

std::string graphics_script(const GraphicsFacts& facts) {
  // Both values are fixed words: nothing from outside reaches the script text.
  return "Object.defineProperty(window, '__BUILDLOFT_GRAPHICS__', { value: Object.freeze({ terminalRenderer: '" +
         std::string(terminal_renderer(facts)) + "', gl: '" + std::string(gl_name(facts.gl)) +
         "' }), writable: false, configurable: false, enumerable: false });";
}

}  // namespace buildloft::platform
