#include "app/pointer_lock/pointer_lock.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shell/shell.hpp"

namespace wevi_zivara_app_lib::pointer_lock::imp {

std::atomic<bool> POINTER_LOCKED{false};

namespace {

constexpr std::string_view kBannerLabel = "host-guard-banner";

struct LockedWindow {
  shell::App* app = nullptr;
  std::string label;
  std::thread::id main_thread;
};

std::mutex active_mutex;
std::optional<LockedWindow> ACTIVE_LOCKED_WINDOW;

std::optional<LockedWindow> take_active() {
  const std::lock_guard lock(active_mutex);
  return std::exchange(ACTIVE_LOCKED_WINDOW, std::nullopt);
}

void release_window(shell::App& app, std::string_view label) {
  (void)app.set_cursor_grab(label, false);
  (void)app.set_cursor_visible(label, true);
}

void release(LockedWindow held) {
  if (std::this_thread::get_id() == held.main_thread) {
    release_window(*held.app, held.label);
    return;
  }
  shell::App* app = held.app;
  app->post([app, label = std::move(held.label)] { release_window(*app, label); });
}

}  // namespace

double lock_fraction(double fix) { return std::isfinite(fix) ? std::clamp(fix, 0.1, 0.9) : 0.5; }

std::pair<int, int> lock_point(double fix_x, double fix_y, int width, int height) {
  const double w = width < 3 ? 2 : width, h = height < 3 ? 2 : height;
  return {shell::round_to_i32(lock_fraction(fix_x) * w), shell::round_to_i32(lock_fraction(fix_y) * h)};
}

bool set_pointer_lock(shell::App& app, std::string_view label, bool locked, double fix_x, double fix_y) {
  if (!locked) {
    restore_unconditional();
    release_window(app, label);
    return false;
  }
  // One holder: the window that had the lock gives it up before this one takes it.
  if (auto previous = take_active(); previous && previous->label != label) release(std::move(*previous));
  POINTER_LOCKED = false;
  if (const auto size = app.inner_size(label)) {
    const auto [x, y] = lock_point(fix_x, fix_y, size->first, size->second);
    (void)app.set_cursor_position(label, x, y);
  }
  if (!app.set_cursor_grab(label, true)) {
    (void)app.set_cursor_visible(label, true);
    return false;
  }
  (void)app.set_cursor_visible(label, false);
  {
    const std::lock_guard lock(active_mutex);
    ACTIVE_LOCKED_WINDOW = LockedWindow{&app, std::string(label), std::this_thread::get_id()};
  }
  POINTER_LOCKED = true;
  return true;
}

void restore_unconditional() {
  POINTER_LOCKED = false;
  if (auto held = take_active()) release(std::move(*held));
}

void release_on_window_events(shell::App& app) {
  app.add_window_listener([](std::string_view label, shell::WindowEvent event) {
    if (event == shell::WindowEvent::FocusLost) {
      if (label != kBannerLabel && POINTER_LOCKED) restore_unconditional();
      return;
    }
    bool holder = false;
    {
      const std::lock_guard lock(active_mutex);
      holder = ACTIVE_LOCKED_WINDOW && ACTIVE_LOCKED_WINDOW->label == label;
    }
    if (holder) restore_unconditional();
  });
}

}  // namespace wevi_zivara_app_lib::pointer_lock::imp
