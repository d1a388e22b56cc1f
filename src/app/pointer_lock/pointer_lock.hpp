// The pointer lock a remote view asks for: the pointer put at a fixed point of its
// window, grabbed by it and hidden, until the view lets it go or the window loses
// the focus, hides or closes. At most one window holds it.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace wevi_zivara_app_lib::shell {
class App;
}  // namespace wevi_zivara_app_lib::shell

namespace wevi_zivara_app_lib::pointer_lock::imp {

// Set while a window holds the lock; callers test it before `restore_unconditional`.
extern std::atomic<bool> POINTER_LOCKED;

// A fraction of the window's width or height: limited to 0.1..0.9, 0.5 when not finite.
double lock_fraction(double fix);
// Where the pointer goes in an inner area of width × height physical pixels (lengths
// below 3 count as 2).
std::pair<int, int> lock_point(double fix_x, double fix_y, int width, int height);

// On the main thread. Locking: a window that held the lock before is released first;
// the pointer goes to the fractions' point, then the window grabs and hides it. A
// grab the seat refuses answers false with the pointer shown and nothing held.
// Unlocking releases whatever window holds the lock, then this window's grab and
// hidden pointer too. Answers whether the window now holds the lock.
bool set_pointer_lock(shell::App& app, std::string_view label, bool locked, double fix_x, double fix_y);

// Releases the window that holds the lock, if any; from any thread (the window
// requests then go to the main thread).
void restore_unconditional();

// Releases the lock when its window hides or closes, and when any window but the
// host-guard banner loses the focus.
void release_on_window_events(shell::App& app);

}  // namespace wevi_zivara_app_lib::pointer_lock::imp
