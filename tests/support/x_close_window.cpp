// x-close-window TITLE: asks each top-level window of the display whose title
// is exactly TITLE to close, as a window manager's close button does (a
// WM_DELETE_WINDOW message). Exits 1 when no window carries that title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool x_failed = false;

// A window may go away while the tree is walked (its program ending, a
// popup closing): it is then simply not closed. Any other error fails.
int on_x_error(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow) return 0;
  char text[256] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::fprintf(stderr, "x-close-window: %s\n", text);
  x_failed = true;
  return 0;
}

std::string title_of(Display* d, Window w) {
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

int close_titled(Display* d, Window w, const std::string& title) {
  int closed = 0;
  if (title_of(d, w) == title) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    ++closed;
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) closed += close_titled(d, children[i], title);
    if (children) XFree(children);
  }
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x-close-window TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x-close-window: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(on_x_error);
  const int closed = close_titled(d, DefaultRootWindow(d), argv[1]);
  XSync(d, False);
  XCloseDisplay(d);
  if (x_failed) return 2;
  return closed > 0 ? 0 : 1;
}
