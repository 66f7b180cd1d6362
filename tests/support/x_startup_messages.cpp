// x-startup-messages: prints each startup-notification message sent on the
// display (the _NET_STARTUP_INFO client messages to the root window, "new:"
// and "remove:" with their ID), one a line, after a first line "ready".
// Runs until it is ended.
#include <X11/Xlib.h>

#include <cstdio>
#include <map>
#include <string>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x-startup-messages: cannot open the display\n");
    return 2;
  }
  const Atom begin = XInternAtom(d, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(d, "_NET_STARTUP_INFO", False);
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  // A message comes in pieces of 20 bytes from one sender's window, up to a NUL.
  std::map<Window, std::string> partial;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != ClientMessage || ev.xclient.format != 8) continue;
    if (ev.xclient.message_type == begin) {
      partial[ev.xclient.window].clear();
    } else if (ev.xclient.message_type != more || !partial.contains(ev.xclient.window)) {
      continue;
    }
    std::string& text = partial[ev.xclient.window];
    bool done = false;
    for (int i = 0; i < 20 && !done; ++i) {
      if (ev.xclient.data.b[i] == '\0') done = true;
      else text += ev.xclient.data.b[i];
    }
    if (done) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
      partial.erase(ev.xclient.window);
    }
  }
}
