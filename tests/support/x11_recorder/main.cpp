// Prints what reaches a test window over the whole display: the characters of key presses,
// other key presses by keysym name, and button presses (see README.md).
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

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "x11_recorder: DISPLAY is not set; run it with DISPLAY naming the X server to watch\n");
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
