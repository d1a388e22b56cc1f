// Prints what reaches a test window over the whole display: the characters of key presses,
// other key presses by keysym name, and button presses (see README.md).
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/x11_test_window.hpp"

namespace {

// UTF-8 of one code point.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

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
      std::printf("text %s\n", utf8(c).c_str());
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
