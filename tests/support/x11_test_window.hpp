// A test's own X client (linked Xlib, apart from the code under test): draws and reads back
// known pixels on the root window, names cursors, moves and reads the pointer, and a test window that covers
// the screen and records what reaches it (pointer motion, buttons, keys with their keysyms).
// Tests link X11::X11, X11::Xfixes (and X11::Xtst where they fake input themselves).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wevi_test {

class X11Client {
 public:
  // Retries until the server accepts the connection or `limit` passes.
  static std::unique_ptr<X11Client> open(const std::string& display,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (Display* d = ::XOpenDisplay(display.c_str())) return std::unique_ptr<X11Client>(new X11Client(d));
      if (std::chrono::steady_clock::now() >= end) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~X11Client() {
    for (Cursor c : cursors_) ::XFreeCursor(d_, c);
    ::XCloseDisplay(d_);
  }
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  Display* get() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }
  int width() const { return DisplayWidth(d_, DefaultScreen(d_)); }
  int height() const { return DisplayHeight(d_, DefaultScreen(d_)); }

  // Puts w x h RGBA pixels (alpha ignored) on the root window at (x, y) and waits for the server.
  // Xlib sends a large image in strips: the server is grabbed meanwhile, so that other clients
  // see the picture before or after, never half drawn.
  void put_rgba(int x, int y, unsigned w, unsigned h, const std::vector<std::uint8_t>& rgba) {
    const int screen = DefaultScreen(d_);
    char* data = static_cast<char*>(std::malloc(std::size_t{w} * h * 4));
    XImage* image = ::XCreateImage(d_, DefaultVisual(d_, screen), DefaultDepth(d_, screen), ZPixmap, 0, data, w, h, 32,
                                   static_cast<int>(w * 4));
    for (unsigned py = 0; py < h; ++py)
      for (unsigned px = 0; px < w; ++px) {
        const std::uint8_t* p = &rgba[(std::size_t{py} * w + px) * 4];
        XPutPixel(image, px, py, (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2]);
      }
    GC gc = ::XCreateGC(d_, root(), 0, nullptr);
    ::XGrabServer(d_);
    ::XPutImage(d_, root(), gc, image, 0, 0, x, y, w, h);
    ::XUngrabServer(d_);
    ::XFreeGC(d_, gc);
    XDestroyImage(image);  // frees `data` too
    ::XSync(d_, False);
  }

  // The root window's w x h pixels at (x, y) as RGBA (alpha 255), read with XGetImage.
  std::vector<std::uint8_t> get_rgba(int x, int y, unsigned w, unsigned h) const {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    XImage* image = ::XGetImage(d_, root(), x, y, w, h, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    for (unsigned py = 0; py < h; ++py)
      for (unsigned px = 0; px < w; ++px) {
        const unsigned long v = XGetPixel(image, px, py);
        std::uint8_t* p = &out[(std::size_t{py} * w + px) * 4];
        p[0] = static_cast<std::uint8_t>(v >> 16);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v);
        p[3] = 255;
      }
    XDestroyImage(image);
    return out;
  }

  // A cursor from the cursor font on the root window, named through XFixes.
  void use_font_cursor(unsigned shape, const char* name) {
    const Cursor c = ::XCreateFontCursor(d_, shape);
    if (name != nullptr) ::XFixesSetCursorName(d_, c, name);
    define(c);
  }
  // A cursor from a 1-bit picture: `rows` of '#' (set) and '.' (clear), hotspot (hx, hy).
  void use_bitmap_cursor(const std::vector<std::string>& rows, unsigned hx, unsigned hy, const char* name) {
    const unsigned h = static_cast<unsigned>(rows.size()), w = static_cast<unsigned>(rows.front().size());
    const unsigned stride = (w + 7) / 8;
    std::vector<char> bits(stride * h, 0);
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x)
        if (rows[y][x] == '#') bits[y * stride + x / 8] |= static_cast<char>(1 << (x % 8));
    Pixmap source = ::XCreateBitmapFromData(d_, root(), bits.data(), w, h);
    Pixmap mask = ::XCreateBitmapFromData(d_, root(), bits.data(), w, h);
    XColor black{}, white{};
    white.red = white.green = white.blue = 0xFFFF;
    const Cursor c = ::XCreatePixmapCursor(d_, source, mask, &black, &white, hx, hy);
    ::XFreePixmap(d_, source);
    ::XFreePixmap(d_, mask);
    if (name != nullptr) ::XFixesSetCursorName(d_, c, name);
    define(c);
  }

  void warp_pointer(int x, int y) {
    ::XWarpPointer(d_, None, root(), 0, 0, 0, 0, x, y);
    ::XSync(d_, False);
  }
  std::pair<int, int> pointer() const {
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    ::XQueryPointer(d_, root(), &r, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // The keys the server holds down now (XQueryKeymap), as key codes.
  std::vector<int> keys_down() const {
    char keys[32];
    ::XQueryKeymap(d_, keys);
    std::vector<int> down;
    for (int k = 0; k < 256; ++k)
      if (keys[k / 8] & (1 << (k % 8))) down.push_back(k);
    return down;
  }
  unsigned pointer_buttons() const {
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    ::XQueryPointer(d_, root(), &r, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

 private:
  explicit X11Client(Display* d) : d_(d) {}
  void define(Cursor c) {
    cursors_.push_back(c);
    ::XDefineCursor(d_, root(), c);
    ::XSync(d_, False);
  }
  Display* d_;
  std::vector<Cursor> cursors_;
};

// What a test window saw, one entry per event.
struct SeenEvent {
  int type = 0;              // MotionNotify, ButtonPress, ButtonRelease, KeyPress, KeyRelease
  int x = 0, y = 0;          // root coordinates
  unsigned button = 0;       // buttons
  KeySym keysym = NoSymbol;  // keys: the keysym under the event's modifiers (shift gives "A")
  unsigned state = 0;        // modifier and button state before the event
};

// A window over the whole screen, given the input focus, recording its events.
class X11TestWindow {
 public:
  static std::unique_ptr<X11TestWindow> open(const std::string& display,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto client = X11Client::open(display, limit);
    if (!client) return nullptr;
    std::unique_ptr<X11TestWindow> w(new X11TestWindow(std::move(client)));
    if (!w->map(limit)) return nullptr;
    return w;
  }
  ~X11TestWindow() { ::XDestroyWindow(c_->get(), window_); }

  X11Client& client() { return *c_; }
  Window window() const { return window_; }

  // Waits until an event that `match` accepts arrives, or `limit` passes; earlier events are
  // kept in `seen()`.
  std::optional<SeenEvent> wait_for(const std::function<bool(const SeenEvent&)>& match,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (std::size_t i = checked_; i < seen_.size(); ++i)
      if (match(seen_[i])) {
        checked_ = i + 1;
        return seen_[i];
      }
    checked_ = seen_.size();
    const auto end = std::chrono::steady_clock::now() + limit;
    Display* d = c_->get();
    for (;;) {
      while (::XPending(d) > 0) {
        XEvent e;
        ::XNextEvent(d, &e);
        if (auto s = record(e)) {
          seen_.push_back(*s);
          checked_ = seen_.size();
          if (match(*s)) return s;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    }
  }
  // Reads whatever has arrived without waiting.
  void drain() {
    Display* d = c_->get();
    ::XSync(d, False);
    while (::XPending(d) > 0) {
      XEvent e;
      ::XNextEvent(d, &e);
      if (auto s = record(e)) seen_.push_back(*s);
    }
  }
  const std::vector<SeenEvent>& seen() const { return seen_; }
  // The buttons and keys seen so far, one word each ("press 960,540", "release 1", "key o",
  // "up o"), for a failure message.
  std::string seen_text() const {
    std::string out;
    for (const auto& e : seen_) {
      const char* name = e.keysym != NoSymbol ? ::XKeysymToString(e.keysym) : nullptr;
      const std::string key = name ? name : std::to_string(e.keysym);
      switch (e.type) {
        case ButtonPress:
          out += "press " + std::to_string(e.x) + "," + std::to_string(e.y) + " ";
          break;
        case ButtonRelease:
          out += "release " + std::to_string(e.button) + " ";
          break;
        case KeyPress:
          out += "key " + key + " ";
          break;
        case KeyRelease:
          out += "up " + key + " ";
          break;
        default:
          break;
      }
    }
    return out;
  }
  void forget() {
    drain();
    seen_.clear();
    checked_ = 0;
  }

 private:
  explicit X11TestWindow(std::unique_ptr<X11Client> c) : c_(std::move(c)) {
    Display* d = c_->get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                   StructureNotifyMask | ExposureMask;
    window_ =
        ::XCreateWindow(d, c_->root(), 0, 0, static_cast<unsigned>(c_->width()), static_cast<unsigned>(c_->height()), 0,
                        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  }
  bool map(std::chrono::milliseconds limit) {
    Display* d = c_->get();
    ::XMapRaised(d, window_);
    ::XSync(d, False);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (bool mapped = false; !mapped;) {
      while (::XPending(d) > 0) {
        XEvent e;
        ::XNextEvent(d, &e);
        if (e.type == MapNotify && e.xmap.window == window_) mapped = true;
      }
      if (mapped) break;
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    ::XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    ::XSync(d, False);
    return true;
  }
  std::optional<SeenEvent> record(XEvent& e) {
    SeenEvent s;
    s.type = e.type;
    switch (e.type) {
      case MotionNotify:
        s.x = e.xmotion.x_root;
        s.y = e.xmotion.y_root;
        s.state = e.xmotion.state;
        return s;
      case ButtonPress:
      case ButtonRelease:
        s.x = e.xbutton.x_root;
        s.y = e.xbutton.y_root;
        s.button = e.xbutton.button;
        s.state = e.xbutton.state;
        return s;
      case KeyPress:
      case KeyRelease: {
        char text[8];
        ::XLookupString(&e.xkey, text, sizeof text, &s.keysym, nullptr);
        s.state = e.xkey.state;
        return s;
      }
      default:
        return std::nullopt;
    }
  }

  std::unique_ptr<X11Client> c_;
  Window window_ = 0;
  std::vector<SeenEvent> seen_;
  std::size_t checked_ = 0;
};

}  // namespace wevi_test
