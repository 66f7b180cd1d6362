/*
 * Pins down how facts about GL turn into a terminal renderer and into accelerated compositing, as
 * tables of inputs and expected answers. Extension lists and renderer names are first sorted into
 * a GlKind. That kind and four strings, the last being the user's choice, form a GraphicsFacts,
 * from which both decisions and the page's script are derived.
 */
#include "platform/graphics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace buildloft::platform;

TEST(Graphics, GlKindOfDevicesAndRenderers) {
  // Mesa's software device lists the render-node extension too.
  EXPECT_EQ(gl_kind_of_device("EGL_MESA_device_software EGL_EXT_device_drm_render_node"), GlKind::Software);
  EXPECT_EQ(gl_kind_of_device("EGL_EXT_device_drm EGL_EXT_device_drm_render_node"), GlKind::Hardware);
  EXPECT_EQ(gl_kind_of_device("EGL_EXT_device_drm"), GlKind::Hardware);
  // Each name is a known one with a letter added. A plain substring search would answer Software
  // or Hardware here; only whole words of the list count.
  EXPECT_EQ(gl_kind_of_device("EGL_EXT_device_drm_render_nodes EGL_MESA_device_softwarex"), GlKind::Unknown);
  EXPECT_EQ(gl_kind_of_device(""), GlKind::Unknown);

  EXPECT_EQ(gl_kind_of_renderer("llvmpipe (LLVM 15.0.6, 256 bits)"), GlKind::Software);
  EXPECT_EQ(gl_kind_of_renderer("softpipe"), GlKind::Software);
  EXPECT_EQ(gl_kind_of_renderer("Software Rasterizer"), GlKind::Software);
  EXPECT_EQ(gl_kind_of_renderer("Google SwiftShader"), GlKind::Software);
  EXPECT_EQ(gl_kind_of_renderer("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"), GlKind::Hardware);
  EXPECT_EQ(gl_kind_of_renderer(""), GlKind::Unknown);
}

TEST(Graphics, TerminalRendererChoice) {
  struct Case {
    const char* what;
    GraphicsFacts facts;
    const char* renderer;
    bool composited;
  };
  // The defaults let a case spell out only the strings it changes.
  const auto facts = [](GlKind gl, std::string always = "", std::string gallium = "", std::string nocomp = "",
                        std::string chosen = "") { return GraphicsFacts{gl, always, gallium, nocomp, chosen}; };
  const std::vector<Case> cases = {
      {"a GPU", facts(GlKind::Hardware), "webgl", true},
      {"a software rasterizer", facts(GlKind::Software), "dom", false},
      {"no GL at all", facts(GlKind::Absent), "dom", false},
      {"nothing known", facts(GlKind::Unknown), "webgl", true},
      {"software forced on a GPU", facts(GlKind::Hardware, "1"), "dom", false},
      {"software flag off", facts(GlKind::Hardware, "0"), "webgl", true},
      {"software flag false", facts(GlKind::Hardware, "false"), "webgl", true},
      {"llvmpipe driver forced", facts(GlKind::Hardware, "", "llvmpipe"), "dom", false},
      {"a GPU driver named", facts(GlKind::Hardware, "", "iris"), "webgl", true},
      // WebKit itself then draws without GL.
      {"compositing off", facts(GlKind::Hardware, "", "", "1"), "dom", true},
      {"the user's choice over software", facts(GlKind::Software, "1", "", "", "WebGL"), "webgl", true},
      {"the user's choice over a GPU", facts(GlKind::Hardware, "", "", "", "dom"), "dom", true},
      {"an unknown choice is ignored", facts(GlKind::Software, "", "", "", "canvas"), "dom", false},
  };
  // The two answers are checked apart because they can differ: a nocomp of "1" and a chosen "dom"
  // on a GPU both give "dom" with compositing still true.
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_renderer(c.facts), c.renderer) << c.what;
    EXPECT_EQ(accelerated_compositing(c.facts), c.composited) << c.what;
  }
}

TEST(Graphics, PageScriptHoldsOnlyFixedWords) {
  // The chosen text would close a quoted string in the script. It is no known choice, so the
  // software kind decides and none of the text is written out.
  const std::string script = graphics_script(GraphicsFacts{GlKind::Software, "", "", "", "'); alert(1); ('"});
  EXPECT_NE(script.find("terminalRenderer: 'dom', gl: 'software'"), std::string::npos) << script;
  EXPECT_EQ(script.find("alert"), std::string::npos) << script;
  EXPECT_NE(graphics_script(GraphicsFacts{GlKind::Hardware}).find("terminalRenderer: 'webgl', gl: 'hardware'"),
            std::string::npos);
}
