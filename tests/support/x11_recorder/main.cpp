// Prints what reaches a test window over the whole display: the characters of key presses,
// other key presses by keysym name, and button presses; or, as `x11_recorder pointer`, the
// pointer's state once (see README.md).
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "proto/unicode/utf8.hpp"
#include "support/x11_test_window.hpp"

namespace {

// The character a keysym stands for: Latin-1 by its own code, Unicode keysyms by theirs, the
// euro sign by name; 0 for the rest (function keys, modifiers, the space is a character).
char32_t keysym_character(KeySym k) {
  if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) return static_cast<char32_t>(k);
  if (k >= 0x01000100 && k <= 0x0110FFFF) return static_cast<char32_t>(k - 0x01000000);
  if (k == XK_EuroSign) return U'\u20AC';
  return 0;
}

void print(const wevi_test::SeenEvent& e) {
  if (e.type == ButtonPress) {
    std::printf("button %u\n", e.button);
  } else if (e.type == KeyPress) {
    if (const char32_t c = keysym_character(e.keysym); c != 0) {
      std::string text;
      wevi_proto::unicode::append_utf8(c, text);
      std::printf("text %s\n", text.c_str());
    } else {
      const char* name = e.keysym != NoSymbol ? ::XKeysymToString(e.keysym) : nullptr;
      std::printf("key %s\n", name != nullptr ? name : "NoSymbol");
    }
  } else {
    return;
  }
  std::fflush(stdout);
}

// "at <x> <y> grab free|held cursor shown|hidden": where the pointer is on the root window,
// whether another client could grab it now (a grab it got is given back), and whether its
// image has a pixel that is not fully transparent.
int print_pointer(const char* display_name) {
  Display* d = ::XOpenDisplay(display_name);
  if (d == nullptr) {
    std::fprintf(stderr, "x11_recorder: could not open %s\n", display_name);
    return 1;
  }
  Window root = DefaultRootWindow(d), child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  ::XQueryPointer(d, root, &root, &child, &x, &y, &wx, &wy, &mask);
  // The root as confine-to window: the X server drops the confinement of the grab held when a
  // grab is asked for without one, even when it refuses it.
  const int grab =
      ::XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, root, None, CurrentTime);
  if (grab == GrabSuccess) ::XUngrabPointer(d, CurrentTime);
  bool drawn = true;
  if (XFixesCursorImage* image = ::XFixesGetCursorImage(d)) {
    drawn = false;
    for (int i = 0; i < image->width * image->height; ++i)
      if ((image->pixels[i] >> 24) & 0xff) drawn = true;
    ::XFree(image);
  }
  std::printf("at %d %d grab %s cursor %s\n", x, y, grab == GrabSuccess ? "free" : "held", drawn ? "shown" : "hidden");
  ::XCloseDisplay(d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "x11_recorder: DISPLAY is not set; run it with DISPLAY naming the X server to watch\n");
    return 2;
  }
  if (argc > 1) {
    if (std::string(argv[1]) == "pointer") return print_pointer(display);
    std::fprintf(stderr, "x11_recorder: unknown mode %s; the one mode is `pointer`\n", argv[1]);
    return 2;
  }
  auto window = wevi_test::X11TestWindow::open(display);
  if (!window) {
    std::fprintf(stderr, "x11_recorder: could not open a window on %s\n", display);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  // Every event is printed as it comes; none is ever the one waited for.
  for (;;)
    window->wait_for([](const wevi_test::SeenEvent& e) {
      print(e);
      return false;
    });
}
