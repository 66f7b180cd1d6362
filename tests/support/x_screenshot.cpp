// x-screenshot FILE: writes the whole screen of $DISPLAY, as the user sees
// it (native dialogs and window contents alike), to FILE as a binary PPM.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x-screenshot FILE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x-screenshot: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attributes;
  XGetWindowAttributes(d, root, &attributes);
  XImage* image = XGetImage(d, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "x-screenshot: cannot read the screen\n");
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  // The binary PPM header is text: width, height and the highest channel value. Raw bytes follow
  // it at three per pixel with no row padding, so a 2 by 1 screen gives "P6", "2 1", "255" and
  // then 6 bytes.
  std::fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // The shifts fit a visual with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
      // pixel 0x336699 gives the bytes 0x33, 0x66, 0x99.
      const unsigned char rgb[3] = {static_cast<unsigned char>((pixel & image->red_mask) >> 16),
                                    static_cast<unsigned char>((pixel & image->green_mask) >> 8),
                                    static_cast<unsigned char>(pixel & image->blue_mask)};
      std::fwrite(rgb, 1, 3, out);
    }
  }
  // Closing flushes what stdio still buffers, so a disk that fills up at the end shows here and
  // turns the exit code to 1.
  const bool written = std::fclose(out) == 0;
  XDestroyImage(image);
  XCloseDisplay(d);
  return written ? 0 : 1;
}
