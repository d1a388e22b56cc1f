// The shared XTest connection of the input paths (for .cpp files only: includes Xlib).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "app/desktop_host/host_env.hpp"
#include "app/desktop_host/x11_lib.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

inline constexpr std::uint32_t kAltR = 0xFFEA, kIsoLevel3Shift = 0xFE03;

struct X11InputConn {
  const X11Lib& x11;
  const XTestLib& xtest;
  std::unique_ptr<X11Display> display;
  Window root = 0;

  // Null comes back at every stage that can fail: a missing library, no display, no XTest
  // extension, or an X error. The trap covers both the extension query and the root lookup, and
  // its result is read before the root window is put to use.
  static std::unique_ptr<X11InputConn> open(const HostEnv& env) {
    const X11Lib* lib = X11Lib::get();
    const XTestLib* xtest = XTestLib::get();
    if (lib == nullptr || xtest == nullptr) return nullptr;
    auto display = open_x11_display(env);
    if (!display) return nullptr;
    X11Trap trap(*lib);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    const bool found = xtest->XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor) != 0;
    const Window root = lib->XRootWindow(display->get(), lib->XDefaultScreen(display->get()));
    if (trap.finish() || !found || !display->alive()) return nullptr;
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<X11InputConn>(new X11InputConn{*lib, *xtest, std::move(display), root});
  }

  Display* d() const { return display->get(); }

  // 0 when the keysym has no key (Alt_R falls back to ISO_Level3_Shift). Under the caller's trap.
  KeyCode keycode(std::uint32_t keysym) const {
    KeyCode k = x11.XKeysymToKeycode(d(), keysym);
    // Only Alt_R gets a second try; for other keysyms a 0 goes straight back to the caller.
    if (k == 0 && keysym == kAltR) k = x11.XKeysymToKeycode(d(), kIsoLevel3Shift);
    return k;
  }

  // Modifiers go down in the given order and come up in reverse around the key: for A, B and key K
  // the server sees A down, B down, K down, K up, B up, A up. A modifier without a keycode is left
  // out, while a key without one returns false before a press is sent.
  bool tap_combo_keysyms(std::span<const std::uint32_t> modifiers, std::uint32_t key) {
    X11Trap trap(x11);
    std::vector<KeyCode> mods;
    for (std::uint32_t m : modifiers)
      if (const KeyCode k = keycode(m)) mods.push_back(k);
    const KeyCode k = keycode(key);
    if (k == 0) return false;
    for (KeyCode m : mods) xtest.XTestFakeKeyEvent(d(), m, True, 0);
    xtest.XTestFakeKeyEvent(d(), k, True, 0);
    xtest.XTestFakeKeyEvent(d(), k, False, 0);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) xtest.XTestFakeKeyEvent(d(), *it, False, 0);
    x11.XFlush(d());
    return !trap.finish() && display->alive();
  }

 private:
  X11InputConn(const X11Lib& l, const XTestLib& t, std::unique_ptr<X11Display> dpy, Window r)
      : x11(l), xtest(t), display(std::move(dpy)), root(r) {}
};

}  // namespace wevi_zivara_app_lib::desktop_host::platform
