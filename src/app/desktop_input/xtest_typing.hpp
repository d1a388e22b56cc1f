// Typing any text on the XTest connection through the spare keycodes of keymap_typing.hpp
// (includes Xlib: .cpp files only).
#pragma once

#include <chrono>
#include <span>

#include "app/desktop_input/keymap_typing.hpp"
#include "app/desktop_input/xtest_conn.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

enum class TypingOutcome {
  Typed,
  Refused,  // nothing sent: a character has no keysym, no spare keycode, or over the budget
  XFault,   // nothing sent: the keyboard map could not be read
  Failed,   // sent in part, then an X error or a keyboard map changed by someone else
};

// Runs under the caller's connection lock; takes the X error trap for each round only, never
// across the waits between rounds. `budget` bounds those waits.
TypingOutcome type_with_spare_keys(X11InputConn& c, SpareKeycodes& spare, std::span<const char32_t> text,
                                   std::chrono::nanoseconds budget);

}  // namespace wevi_zivara_app_lib::desktop_host::platform
