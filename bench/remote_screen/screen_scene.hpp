// What the remote screen benchmark shows on its Xvfb: a static desktop with one 200x200 window
// repainted 10 times a second (one colour, or a moving bar), or ffmpeg's moving 1080p30 test
// picture over the whole screen; and on top, only while the latency is measured, a 60x60
// window that flips between two colours.
// Windows are override-redirect (no window manager here) and drawn by X clients of the
// benchmark's own, on connections of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/peers.hpp"
#include "support/scoped_env.hpp"
// After the headers above, whose names Xlib's macros would rewrite.
#include <X11/Xlib.h>

namespace wevi_bench::remote_screen {

inline Window override_window(Display* d, int x, int y, unsigned w, unsigned h, unsigned long colour) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = colour;
  const int screen = DefaultScreen(d);
  Window win = ::XCreateWindow(d, RootWindow(d, screen), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
  ::XMapRaised(d, win);
  ::XSync(d, False);
  return win;
}

// One 200x200 window at (300, 300) repainted whole every 100 ms, on a thread of its own: a new
// colour each time, or (`bar`) the same ground with a 20 px bar 10 px further on each time, as
// a progress bar or a small animation repaints its widget.
class Repainter {
 public:
  explicit Repainter(const std::string& display, bool bar = false) : bar_(bar) {
    d_ = ::XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    win_ = override_window(d_, 300, 300, 200, 200, 0x202020);
    thread_ = std::thread([this] { run(); });
  }
  ~Repainter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) ::XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  void run() {
    GC gc = ::XCreateGC(d_, win_, 0, nullptr);
    auto next = std::chrono::steady_clock::now();
    for (unsigned long i = 0; !stop_; ++i) {
      ::XSetForeground(d_, gc, bar_ ? 0x202020 : (i * 0x3f1d27) & 0xFFFFFF);
      ::XFillRectangle(d_, win_, gc, 0, 0, 200, 200);
      if (bar_) {
        ::XSetForeground(d_, gc, 0x40C0F0);
        ::XFillRectangle(d_, win_, gc, static_cast<int>(i * 10 % 180), 0, 20, 200);
      }
      ::XSync(d_, False);
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    ::XFreeGC(d_, gc);
  }
  bool bar_;
  Display* d_ = nullptr;
  Window win_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The 60x60 window whose colour change is timed; its centre is the probe pixel.
class Flipper {
 public:
  static constexpr int kX = 1600, kY = 800;
  static constexpr unsigned kProbeX = kX + 30, kProbeY = kY + 30;
  // Two colours every still form (RGB565 included) keeps apart.
  static constexpr std::uint32_t kColours[2] = {0xF82000, 0x00E0F8};

  explicit Flipper(const std::string& display) {
    d_ = ::XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    win_ = override_window(d_, kX, kY, 60, 60, kColours[0]);
    gc_ = ::XCreateGC(d_, win_, 0, nullptr);
  }
  ~Flipper() {
    if (d_ == nullptr) return;
    ::XFreeGC(d_, gc_);
    ::XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  std::uint32_t colour() const { return kColours[shown_]; }

  // Shows the other colour on top of everything; returns once the server has drawn it.
  std::uint32_t flip() {
    shown_ ^= 1;
    ::XRaiseWindow(d_, win_);
    ::XSetForeground(d_, gc_, kColours[shown_]);
    ::XFillRectangle(d_, win_, gc_, 0, 0, 60, 60);
    ::XSync(d_, False);
    return kColours[shown_];
  }

 private:
  Display* d_ = nullptr;
  Window win_ = 0;
  GC gc_{};
  unsigned shown_ = 0;
};

// ffmpeg's testsrc2 at 1920x1080, 30 pictures a second in real time, through its SDL output.
inline std::unique_ptr<wevi_test::Peer> start_moving_picture(const std::string& display) {
  wevi_test::ScopedEnv env;
  env.set("DISPLAY", display);
  env.set("SDL_AUDIODRIVER", "dummy");
  auto p = std::make_unique<wevi_test::Peer>(std::vector<std::string>{
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
      "testsrc2=size=1920x1080:rate=30", "-pix_fmt", "yuv420p", "-f", "sdl", "wevi-bench-picture"});
  if (!p->started() || !p->running()) return nullptr;
  return p;
}

}  // namespace wevi_bench::remote_screen
