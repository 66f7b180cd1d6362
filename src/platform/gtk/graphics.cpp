// What the web views draw with: the EGL device behind the window system's display.
#include <cstdlib>

#include "platform/gtk/desktop_impl.hpp"

// After the program's own headers: Xlib defines macros such as None and Status.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace buildloft::platform::gtk {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The EGL display of GDK's display: the one WebKit's own display resolves
// to, so it is already initialised once the web context exists. It is never
// terminated: that would end it for WebKit too.
EGLDisplay egl_display_of(GdkDisplay* display) {
  const auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) return EGL_NO_DISPLAY;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display))
    return get_platform_display(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display))
    return get_platform_display(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
#endif
  return EGL_NO_DISPLAY;
}

GlKind probe_gl(GdkDisplay* display) {
  if (!display) return GlKind::Absent;
  const EGLDisplay egl = egl_display_of(display);
  if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr)) return GlKind::Absent;
  const auto query_display =
      reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
  const auto query_device =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLAttrib device = 0;
  if (!query_display || !query_device || !query_display(egl, EGL_DEVICE_EXT, &device) || !device)
    return GlKind::Unknown;
  const char* extensions = query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
  return extensions ? gl_kind_of_device(extensions) : GlKind::Unknown;
}

}  // namespace

const GraphicsFacts& GtkDesktop::graphics() {
  if (!graphics_) {
    GraphicsFacts facts;
    facts.gl = probe_gl(gdk_display_get_default());
    facts.always_software = env("LIBGL_ALWAYS_SOFTWARE");
    facts.gallium_driver = env("GALLIUM_DRIVER");
    facts.compositing_disabled = env("WEBKIT_DISABLE_COMPOSITING_MODE");
    facts.chosen = env("QUORLENIX_BUILDLOFT_TERMINAL_RENDERER");
    graphics_ = std::move(facts);
  }
  return *graphics_;
}

}  // namespace buildloft::platform::gtk
