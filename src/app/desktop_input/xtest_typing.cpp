#include "app/desktop_input/xtest_typing.hpp"

#include <thread>

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

// The whole keyboard map, read with a round trip. Under the caller's trap.
std::optional<KeymapSnapshot> read_keymap(X11InputConn& c) {
  int low = 0, high = 0;
  c.x11.XDisplayKeycodes(c.d(), &low, &high);
  if (low < 8 || high < low || high > 255) return std::nullopt;
  int per = 0;
  KeySym* syms = c.x11.XGetKeyboardMapping(c.d(), static_cast<KeyCode>(low), high - low + 1, &per);
  if (syms == nullptr || per <= 0) return std::nullopt;
  KeymapSnapshot map{low, per, {}};
  map.keysyms.assign(syms, syms + static_cast<std::size_t>(high - low + 1) * per);
  c.x11.XFree(syms);
  return map;
}

// Every keyboard map change reaches this connection too (MappingNotify): read, so that they do
// not pile up, and applied to Xlib's own copy of the map that XKeysymToKeycode uses.
void drain_events(X11InputConn& c) {
  while (c.x11.XPending(c.d()) > 0) {
    XEvent e;
    c.x11.XNextEvent(c.d(), &e);
    if (e.type == MappingNotify) c.x11.XRefreshKeyboardMapping(&e.xmapping);
  }
}

}  // namespace

TypingOutcome type_with_spare_keys(X11InputConn& c, SpareKeycodes& spare, std::span<const char32_t> text,
                                   std::chrono::nanoseconds budget) {
  std::optional<KeymapSnapshot> map;
  {
    X11Trap trap(c.x11);
    map = read_keymap(c);
    drain_events(c);
    if (trap.finish() || !map || !c.display->alive()) return TypingOutcome::XFault;
  }
  spare.reconcile(*map);
  const auto rounds = spare.plan(text, *map, TypingClock::now(), budget);
  if (!rounds) return TypingOutcome::Refused;
  for (const TypingRound& round : *rounds) {
    std::this_thread::sleep_until(spare.not_before(round));
    X11Trap trap(c.x11);
    for (const auto& [keycode, keysym] : round.remaps) {
      KeySym both[2] = {keysym, keysym};  // the same with Shift held
      c.x11.XChangeKeyboardMapping(c.d(), keycode, 2, both, 1);
    }
    for (const TypedKey& key : round.keys) {
      if (key.shift != 0) c.xtest.XTestFakeKeyEvent(c.d(), key.shift, True, 0);
      c.xtest.XTestFakeKeyEvent(c.d(), key.keycode, True, 0);
      c.xtest.XTestFakeKeyEvent(c.d(), key.keycode, False, 0);
      if (key.shift != 0) c.xtest.XTestFakeKeyEvent(c.d(), key.shift, False, 0);
    }
    // The reply comes after the server has done all of the above, so its map is the one the
    // presses met, unless someone changed it in between.
    const auto after = read_keymap(c);
    drain_events(c);
    const bool trapped = trap.finish();
    spare.sent(round, TypingClock::now());
    if (trapped || !after || !c.display->alive() || !SpareKeycodes::holds(*after, round)) return TypingOutcome::Failed;
  }
  return TypingOutcome::Typed;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
