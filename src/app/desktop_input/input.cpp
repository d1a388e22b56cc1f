#include "app/desktop_input/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/x11_lib.hpp"
#include "app/desktop_input/xtest_conn.hpp"
#include "app/desktop_input/xtest_typing.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

using wevi_proto::wire::WrpInputPacket;
using Packet = WrpInputPacket;
using wevi_proto::wire::NavAction;

namespace {

constexpr std::uint32_t kShiftL = 0xFFE1, kControlL = 0xFFE3;
constexpr unsigned kXButtons[5] = {1, 3, 2, 8, 9};

bool has_display(const HostEnv& env) { return has_x11_env(env); }

// ASCII text as characters, a carriage return followed by a line feed counted once; nothing
// when a byte is not ASCII.
std::optional<std::vector<char32_t>> ascii_characters(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) return std::nullopt;
    out.push_back(b);
    if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// ASCII text as the keys `to_key` gives for its characters; nothing when a byte is not ASCII or
// a character has no key.
template <class ToKey>
auto ascii_keys(std::string_view text, ToKey to_key) {
  using Keys = std::vector<typename std::invoke_result_t<ToKey, char32_t>::value_type>;
  std::optional<Keys> keys;
  const auto characters = ascii_characters(text);
  if (!characters) return keys;
  keys.emplace();
  for (char32_t c : *characters) {
    const auto k = to_key(c);
    if (!k) return std::optional<Keys>{};
    keys->push_back(*k);
  }
  return keys;
}

std::string hex_keysym(std::uint32_t keysym) { return fmt::format("0x{:04x}", keysym); }

// The key a navigation action taps, as an X keysym and as a Linux evdev code.
struct NavKey {
  std::uint32_t keysym;
  std::uint16_t evdev;
};
std::optional<NavKey> nav_key(std::uint8_t action) {
  switch (static_cast<NavAction>(action)) {
    case NavAction::Back:
      return NavKey{0xFF1B, 1};  // Escape
    case NavAction::VolumeUp:
      return NavKey{0x1008FF13, 115};
    case NavAction::VolumeDown:
      return NavKey{0x1008FF11, 114};
    default:
      return std::nullopt;
  }
}

// The key combo a navigation action runs instead of a key, or none.
const char* nav_combo(std::uint8_t action) {
  switch (static_cast<NavAction>(action)) {
    case NavAction::Wake:
      return "wake_screen";
    case NavAction::Lock:
      return "lock_screen";
    default:
      return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------- tool launcher

ToolLauncher::~ToolLauncher() {
  std::unique_lock lock(mutex_);
  waiting_move_.reset();
  cv_.wait(lock, [&] { return in_flight_ == 0; });
}

std::size_t ToolLauncher::in_flight() {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool ToolLauncher::take_slot(std::unique_lock<std::mutex>& lock) {
  return cv_.wait_for(lock, kToolSlotWait, [&] { return in_flight_ < kMaxToolsInFlight; });
}

bool ToolLauncher::launch(Job job) {
  if (spawn_fire_and_forget(env_, job.program, job.arguments, [this] { slot_freed(); })) return true;
  slot_freed();
  return false;
}

void ToolLauncher::slot_freed() {
  std::optional<Job> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_move_) {
      next = std::move(waiting_move_);  // the slot goes straight to the newest move
      waiting_move_.reset();
    } else {
      --in_flight_;
    }
    // Under the lock: the destructor, waiting for the last slot, may end the
    // launcher as soon as it sees the count drop.
    cv_.notify_all();
  }
  if (next) launch(std::move(*next));
}

std::expected<bool, std::string> ToolLauncher::start(Kind kind, std::string program,
                                                     std::vector<std::string> arguments) {
  std::unique_lock lock(mutex_);
  if (in_flight_ >= kMaxToolsInFlight && kind == Kind::Move) {
    waiting_move_ = Job{std::move(program), std::move(arguments)};
    return true;
  }
  if (!take_slot(lock)) return std::unexpected(std::string(kToolBusy));
  ++in_flight_;
  lock.unlock();
  return launch({std::move(program), std::move(arguments)});
}

std::expected<bool, std::string> ToolLauncher::run(std::string program, std::vector<std::string> arguments,
                                                   std::optional<std::string> input, std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!take_slot(lock)) return std::unexpected(std::string(kToolBusy));
    ++in_flight_;
  }
  CommandRequest request{std::move(program), std::move(arguments), timeout, 1024, std::move(input)};
  const bool ok = run_command(env_, request).succeeded();
  slot_freed();
  return ok;
}

// ---------------------------------------------------------------- XTest

LinuxInput::LinuxInput(LinuxDesktop& desktop, std::unique_ptr<UinputOpener> uinput, WheelAccumulator* wheel)
    : desktop_(desktop),
      env_(desktop.env()),
      wheel_(wheel != nullptr ? *wheel : process_wheel_accumulator()),
      uinput_(uinput ? std::move(uinput) : device_uinput_opener(desktop.env())),
      tools_(desktop.env()) {
  // The permission probe counts devices we already hold as usable, however the node's access
  // has changed since they were opened.
  desktop_.set_uinput_open_query([this] { return uinput_.is_open(); });
}

LinuxInput::~LinuxInput() { desktop_.set_uinput_open_query(nullptr); }

bool LinuxInput::with_xtest_conn(const std::function<bool(X11InputConn&)>& op, bool need_display) {
  if (need_display && !has_display(env_)) return false;
  std::lock_guard lock(xtest_mutex_);
  if (xtest_ && !xtest_->display->alive()) xtest_.reset();
  if (!xtest_) xtest_ = X11InputConn::open(env_);
  if (!xtest_) return false;
  if (op(*xtest_)) return true;
  xtest_ = X11InputConn::open(env_);
  if (!xtest_) return false;
  return op(*xtest_);
}

bool LinuxInput::xtest_release_modifiers(X11InputConn& c) {
  X11Trap trap(c.x11);
  for (std::uint32_t keysym : {0xFFE3u, 0xFFE4u, 0xFFE1u, 0xFFE2u, 0xFFE9u, kAltR, kIsoLevel3Shift, 0xFFEBu, 0xFFECu})
    if (const KeyCode k = c.keycode(keysym)) c.xtest.XTestFakeKeyEvent(c.d(), k, False, 0);
  c.x11.XFlush(c.d());
  return !trap.finish() && c.display->alive();
}

void LinuxInput::release_all_modifiers() {
  bool done = false;
  uinput_.if_open([&](LinuxUinputInjector& i) {
    i.release_all_modifiers_and_buttons(false);
    done = true;
  });
  const bool wayland = is_wayland_session(env_);
  auto xtest = [&] { return with_xtest_conn([&](X11InputConn& c) { return xtest_release_modifiers(c); }); };
  done = wayland ? (done || xtest()) : (xtest() || done);
  if (done) return;
  if (!wayland && has_display(env_) && command_exists(env_, "xdotool"))
    start_detached("xdotool",
                   {"keyup", "Control_L", "Control_R", "Shift_L", "Shift_R", "Alt_L", "Alt_R", "Super_L", "Super_R"});
  else if (command_exists(env_, "ydotool"))
    start_detached("ydotool", {"key", "29:0", "97:0", "42:0", "54:0", "56:0", "100:0", "125:0", "126:0"});
}

bool LinuxInput::start_detached(std::string program, std::vector<std::string> arguments) {
  const auto started = tools_.start(ToolLauncher::Kind::Other, std::move(program), std::move(arguments));
  return started && *started;
}

std::expected<bool, std::string> LinuxInput::type_or_paste_xtest(std::string_view text) {
  const auto keysyms = ascii_keys(text, ascii_char_to_x11_keysym);
  if (!has_display(env_)) return false;  // no paste path: the text is not left on the clipboard
  if (keysyms) {
    const bool typed = with_xtest_conn([&](X11InputConn& c) {
      X11Trap trap(c.x11);
      const KeyCode shift = c.keycode(kShiftL);
      for (const auto& [keysym, shifted] : *keysyms) {
        const KeyCode k = c.keycode(keysym);
        if (k == 0) continue;
        if (shifted && shift != 0) c.xtest.XTestFakeKeyEvent(c.d(), shift, True, 0);
        c.xtest.XTestFakeKeyEvent(c.d(), k, True, 0);
        c.xtest.XTestFakeKeyEvent(c.d(), k, False, 0);
        if (shifted && shift != 0) c.xtest.XTestFakeKeyEvent(c.d(), shift, False, 0);
      }
      c.x11.XFlush(c.d());
      return !trap.finish() && c.display->alive();
    });
    if (typed) return true;
  } else if (const auto characters = text_characters(text)) {
    auto outcome = TypingOutcome::XFault;
    with_xtest_conn([&](X11InputConn& c) {
      outcome = type_with_spare_keys(c, spare_keys_, *characters, desktop_.program_times.typing);
      return outcome != TypingOutcome::XFault;  // only a fault of the connection is worth a new one
    });
    if (outcome == TypingOutcome::Typed) return true;
    // Part of the text is on the screen: neither a paste nor another path may type it again.
    if (outcome == TypingOutcome::Failed) return std::unexpected(std::string(kTypingInterrupted));
  }
  // Paste: only when Ctrl+V can be sent, so that the text is not left behind for nothing.
  const bool can_paste = with_xtest_conn([&](X11InputConn& c) {
    X11Trap trap(c.x11);
    const bool keys = c.keycode(kControlL) != 0 && c.keycode('v') != 0;
    return !trap.finish() && keys;
  });
  if (!can_paste || !desktop_.set_clipboard(text)) return false;
  const std::uint32_t ctrl[] = {kControlL};
  return with_xtest_conn([&](X11InputConn& c) { return c.tap_combo_keysyms(ctrl, 'v'); });
}

std::expected<bool, std::string> LinuxInput::try_dispatch_via_xtest(const DesktopMonitorInfo& monitor,
                                                                    DesktopInputState& state, const Packet& packet,
                                                                    std::int32_t wheel_x, std::int32_t wheel_y) {
  if (const auto* key = packet.get<Packet::HidKey>()) {
    const auto keysym = hid_usage_to_x11_keysym(key->usage);
    if (!keysym) return true;
    const bool is_modifier = key->usage >= 0xE0 && key->usage <= 0xE7;
    const std::uint8_t extra =
        key->pressed && !is_modifier ? static_cast<std::uint8_t>(key->modifiers & ~state.held_modifiers) : 0;
    return with_xtest_conn([&](X11InputConn& c) {
      X11Trap trap(c.x11);
      std::vector<KeyCode> mods;
      for (int bit = 0; bit < 8; ++bit)
        if ((extra >> bit) & 1)
          if (const KeyCode m = c.keycode(kModifierKeysyms[bit])) mods.push_back(m);
      const KeyCode k = c.keycode(*keysym);
      if (k == 0) return false;
      if (extra != 0) {
        for (KeyCode m : mods) c.xtest.XTestFakeKeyEvent(c.d(), m, True, 0);
        c.xtest.XTestFakeKeyEvent(c.d(), k, True, 0);
        for (auto it = mods.rbegin(); it != mods.rend(); ++it) c.xtest.XTestFakeKeyEvent(c.d(), *it, False, 0);
      } else {
        c.xtest.XTestFakeKeyEvent(c.d(), k, key->pressed ? True : False, 0);
      }
      c.x11.XFlush(c.d());
      return !trap.finish() && c.display->alive();
    });
  }
  if (const auto* nav = packet.get<Packet::Nav>()) {
    if (const auto key = nav_key(nav->action))
      return with_xtest_conn([&](X11InputConn& c) { return c.tap_combo_keysyms({}, key->keysym); });
    if (const char* combo = nav_combo(nav->action)) (void)send_key_combo(combo);
    return true;
  }
  if (const auto* text = packet.get<Packet::TextCommit>()) {
    if (text->text.empty()) return true;
    return type_or_paste_xtest(text->text);
  }
  if (const auto* p = packet.get<Packet::Pointer>()) {
    const std::uint8_t buttons = p->buttons & 0x1F;
    const std::uint8_t changed = (state.held_buttons ^ buttons) & 0x1F;
    const bool ok = with_xtest_conn([&](X11InputConn& c) {
      if (p->relative && !state.has_position && state.last_x == 0 && state.last_y == 0) {
        Window r = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        X11Trap query(c.x11);
        const bool queried = c.x11.XQueryPointer(c.d(), c.root, &r, &child, &rx, &ry, &wx, &wy, &mask) != 0;
        if (!query.finish() && queried && c.display->alive()) {
          state.last_x = rx;
          state.last_y = ry;
        } else {
          state.last_x = monitor.x + monitor.width * 0.5;
          state.last_y = monitor.y + monitor.height * 0.5;
        }
        state.has_position = true;
      }
      X11Trap trap(c.x11);
      if (p->relative) {
        state.last_x = std::clamp(state.last_x + p->x_or_dx, double(monitor.x), monitor.x + span_of(monitor.width));
        state.last_y = std::clamp(state.last_y + p->y_or_dy, double(monitor.y), monitor.y + span_of(monitor.height));
        if (p->x_or_dx != 0 || p->y_or_dy != 0) c.xtest.XTestFakeRelativeMotionEvent(c.d(), p->x_or_dx, p->y_or_dy, 0);
      } else {
        std::tie(state.last_x, state.last_y) = map_pointer_to_monitor(monitor, p->x_or_dx, p->y_or_dy);
        state.has_position = true;
        c.xtest.XTestFakeMotionEvent(c.d(), -1, round_saturated(state.last_x), round_saturated(state.last_y), 0);
      }
      for (int bit = 0; bit < 5; ++bit)
        if ((changed >> bit) & 1) c.xtest.XTestFakeButtonEvent(c.d(), kXButtons[bit], (buttons >> bit) & 1, 0);
      c.x11.XFlush(c.d());
      return !trap.finish() && c.display->alive();
    });
    if (ok) state.held_buttons = buttons;
    return ok;
  }
  if (packet.get<Packet::Wheel>() != nullptr) {
    if (wheel_x == 0 && wheel_y == 0) return true;
    return with_xtest_conn([&](X11InputConn& c) {
      X11Trap trap(c.x11);
      const unsigned vertical = wheel_y > 0 ? 4 : 5, horizontal = wheel_x > 0 ? 7 : 6;
      for (int i = 0; i < std::abs(wheel_y); ++i) {
        c.xtest.XTestFakeButtonEvent(c.d(), vertical, True, 0);
        c.xtest.XTestFakeButtonEvent(c.d(), vertical, False, 0);
      }
      for (int i = 0; i < std::abs(wheel_x); ++i) {
        c.xtest.XTestFakeButtonEvent(c.d(), horizontal, True, 0);
        c.xtest.XTestFakeButtonEvent(c.d(), horizontal, False, 0);
      }
      c.x11.XFlush(c.d());
      return !trap.finish() && c.display->alive();
    });
  }
  return true;  // multitouch, gamepad, release all
}

// ---------------------------------------------------------------- uinput path

bool LinuxInput::type_or_paste_uinput(std::string_view text) {
  const auto keys = ascii_keys(text, ascii_char_to_linux_evdev);
  if (keys && uinput_.with_injector([&](LinuxUinputInjector& i) { return i.type(*keys); })) return true;
  if (non_empty_env(env_, "WAYLAND_DISPLAY") && command_exists(env_, "wtype")) {
    const auto typed = tools_.run("wtype", {"-"}, std::string(text), desktop_.program_times.typing);
    if (typed && *typed) return true;
  }
  // Paste only through a usable injector.
  if (!uinput_.with_injector([](LinuxUinputInjector& i) { return i.keyboard_fd() >= 0; })) return false;
  if (!desktop_.set_clipboard(text)) return false;
  const std::uint16_t ctrl[] = {29};
  return uinput_.with_injector([&](LinuxUinputInjector& i) { return i.tap(i.keyboard_fd(), ctrl, 47); });
}

bool LinuxInput::try_dispatch_via_uinput(const DesktopMonitorInfo& monitor, DesktopInputState& state,
                                         const Packet& packet, std::int32_t wheel_x, std::int32_t wheel_y) {
  if (const auto* key = packet.get<Packet::HidKey>()) {
    const auto code = hid_usage_to_linux_evdev_keycode(key->usage);
    if (!code) return true;
    const bool is_modifier = key->usage >= 0xE0 && key->usage <= 0xE7;
    const std::uint8_t extra =
        key->pressed && !is_modifier ? static_cast<std::uint8_t>(key->modifiers & ~state.held_modifiers) : 0;
    std::vector<std::uint16_t> mods;
    for (int bit = 0; bit < 8; ++bit)
      if ((extra >> bit) & 1) mods.push_back(kModifierCodes[bit]);
    return uinput_.with_injector([&](LinuxUinputInjector& i) { return i.key(*code, key->pressed, mods); });
  }
  if (const auto* nav = packet.get<Packet::Nav>()) {
    if (const auto key = nav_key(nav->action))
      return uinput_.with_injector([&](LinuxUinputInjector& i) { return i.tap(i.keyboard_fd(), {}, key->evdev); });
    if (const char* combo = nav_combo(nav->action)) (void)send_key_combo(combo);
    return true;
  }
  if (const auto* text = packet.get<Packet::TextCommit>()) {
    if (text->text.empty()) return true;
    return type_or_paste_uinput(text->text);
  }
  if (const auto* p = packet.get<Packet::Pointer>()) {
    const std::uint8_t buttons = p->buttons & 0x1F;
    if (p->relative) {
      const bool ok =
          uinput_.with_injector([&](LinuxUinputInjector& i) { return i.relative(p->x_or_dx, p->y_or_dy, buttons); });
      if (ok) state.held_buttons = buttons;
      return ok;
    }
    std::int32_t ax = std::clamp(p->x_or_dx, 0, 65535), ay = std::clamp(p->y_or_dy, 0, 65535);
    const auto monitors = desktop_.list_monitors();
    if (monitors.size() >= 2) {
      double min_x = monitor.x, min_y = monitor.y;
      double max_x = monitor.x + std::max<double>(monitor.width, 1),
             max_y = monitor.y + std::max<double>(monitor.height, 1);
      for (const auto& m : monitors) {
        min_x = std::min<double>(min_x, m.x);
        min_y = std::min<double>(min_y, m.y);
        max_x = std::max(max_x, m.x + std::max<double>(m.width, 1));
        max_y = std::max(max_y, m.y + std::max<double>(m.height, 1));
      }
      const auto [px, py] = map_pointer_to_monitor(monitor, p->x_or_dx, p->y_or_dy);
      auto axis = [](double v, double lo, double hi) {
        const double a = std::round((v - lo) / std::max(hi - lo - 1, 1.0) * 65535.0);
        return std::isnan(a) ? 0 : static_cast<std::int32_t>(std::clamp(a, 0.0, 65535.0));
      };
      ax = axis(px, min_x, max_x);
      ay = axis(py, min_y, max_y);
    }
    const bool ok = uinput_.with_injector([&](LinuxUinputInjector& i) { return i.absolute(ax, ay, buttons); });
    if (ok) {
      std::tie(state.last_x, state.last_y) = map_pointer_to_monitor(monitor, p->x_or_dx, p->y_or_dy);
      state.has_position = true;
      state.held_buttons = buttons;
    }
    return ok;
  }
  if (packet.get<Packet::Wheel>() != nullptr) {
    if (wheel_x == 0 && wheel_y == 0) return true;
    return uinput_.with_injector([&](LinuxUinputInjector& i) { return i.wheel(wheel_x, wheel_y); });
  }
  return true;
}

// ---------------------------------------------------------------- command-line step

std::expected<void, std::string> LinuxInput::cli_text(std::string_view text, bool wayland_or_ydotool,
                                                      bool ydotool_chosen) {
  if (wayland_or_ydotool) {
    if (non_empty_env(env_, "WAYLAND_DISPLAY") && command_exists(env_, "wtype")) {
      const auto ran = tools_.run("wtype", {"-"}, std::string(text), desktop_.program_times.typing);
      if (!ran) return std::unexpected(ran.error());
      return {};
    }
    // ydotool has no standard-input form: it is not given controller text, and the text is
    // reported as not typed rather than dropped in silence.
    if (ydotool_chosen || !command_exists(env_, "xdotool")) return std::unexpected(std::string(kNoTextTool));
  }
  // For a character that no key produces, xdotool changes one keycode after another without
  // waiting for the window to read the last press: such text is refused rather than garbled.
  if (!ascii_keys(text, ascii_char_to_x11_keysym)) return std::unexpected(std::string(kXdotoolTextRefused));
  const auto ran = tools_.run("xdotool", {"type", "--clearmodifiers", "--delay", "0", "--file", "-"}, std::string(text),
                              desktop_.program_times.typing);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

std::expected<void, std::string> LinuxInput::dispatch_input_cli_fallback(
    const DesktopMonitorInfo& monitor, DesktopInputState& state, const Packet& packet,
    std::optional<std::pair<std::int32_t, std::int32_t>> wheel) {
  enum class Tool { Missing, Xdotool, Ydotool } tool = Tool::Missing;
  const bool y = command_exists(env_, "ydotool");
  const bool wayland = is_wayland_session(env_);
  if (!has_display(env_)) {
    tool = y ? Tool::Ydotool : Tool::Missing;
  } else {
    const bool x = command_exists(env_, "xdotool");
    if (!x && !y)
      tool = Tool::Missing;
    else if (!x)
      tool = Tool::Ydotool;
    else
      tool = wayland && y ? Tool::Ydotool : Tool::Xdotool;
  }
  if (tool == Tool::Missing) {
    const auto status = desktop_.permission_status();
    std::string hint = desktop_.build_linux_permission_hint(status.screen_capture_granted);
    if (hint.empty())
      hint =
          "Linux desktop GUI input injection unavailable; grant /dev/uinput (`sudo usermod -aG input $USER`) or "
          "install libxtst6 / ydotool";
    return std::unexpected("CAPABILITY_UNSUPPORTED: " + hint);
  }
  const bool yd = tool == Tool::Ydotool;
  auto start = [&](ToolLauncher::Kind kind, std::vector<std::string> args) -> std::expected<void, std::string> {
    const auto started = tools_.start(kind, yd ? "ydotool" : "xdotool", std::move(args));
    if (!started) return std::unexpected(started.error());
    return {};
  };
  if (const auto* touch = packet.get<Packet::Multitouch>()) {
    const auto pointer = translate_desktop_multitouch_packet(monitor, state, touch->normalized, touch->slots);
    if (!pointer) return {};
    return dispatch_input_cli_fallback(monitor, state, Packet(*pointer), std::nullopt);
  }
  if (const auto* key = packet.get<Packet::HidKey>()) {
    if (yd) {
      const auto code = hid_usage_to_linux_evdev_keycode(key->usage);
      if (!code) return {};
      return start(ToolLauncher::Kind::Other, {"key", fmt::format("{}:{}", *code, key->pressed ? 1 : 0)});
    }
    const auto keysym = hid_usage_to_x11_keysym(key->usage);
    if (!keysym) return {};
    return start(ToolLauncher::Kind::Other, {key->pressed ? "keydown" : "keyup", hex_keysym(*keysym)});
  }
  if (const auto* nav = packet.get<Packet::Nav>()) {
    if (nav->action == 8) (void)send_key_combo("lock_screen");
    return {};
  }
  if (const auto* text = packet.get<Packet::TextCommit>()) return cli_text(text->text, wayland || yd, yd);
  if (const auto* p = packet.get<Packet::Pointer>()) {
    std::expected<void, std::string> moved;
    if (p->relative) {
      const std::string dx = std::to_string(p->x_or_dx), dy = std::to_string(p->y_or_dy);
      moved = yd ? start(ToolLauncher::Kind::Move, {"mousemove", "--", "-x", dx, "-y", dy})
                 : start(ToolLauncher::Kind::Move, {"mousemove_relative", "--", dx, dy});
    } else {
      std::tie(state.last_x, state.last_y) = map_pointer_to_monitor(monitor, p->x_or_dx, p->y_or_dy);
      state.has_position = true;
      const std::string X = std::to_string(round_saturated(state.last_x)),
                        Y = std::to_string(round_saturated(state.last_y));
      moved = yd ? start(ToolLauncher::Kind::Move, {"mousemove", "--absolute", "-x", X, "-y", Y})
                 : start(ToolLauncher::Kind::Move, {"mousemove", "--", X, Y});
    }
    if (!moved) return moved;
    const std::uint8_t buttons = p->buttons & 0x1F, changed = (state.held_buttons ^ buttons) & 0x1F;
    state.held_buttons = buttons;
    static constexpr const char* kYdotoolDown[5] = {"0x40", "0x41", "0x42", "0x43", "0x44"};
    static constexpr const char* kYdotoolUp[5] = {"0x80", "0x81", "0x82", "0x83", "0x84"};
    static constexpr const char* kXdotoolButton[5] = {"1", "3", "2", "8", "9"};
    for (int bit = 0; bit < 5; ++bit) {
      if (!((changed >> bit) & 1)) continue;
      const bool down = (buttons >> bit) & 1;
      auto r = yd ? start(ToolLauncher::Kind::Other, {"click", down ? kYdotoolDown[bit] : kYdotoolUp[bit]})
                  : start(ToolLauncher::Kind::Other, {down ? "mousedown" : "mouseup", kXdotoolButton[bit]});
      if (!r) return r;
    }
    return {};
  }
  if (const auto* w = packet.get<Packet::Wheel>()) {
    const auto [x, y_clicks] = wheel ? *wheel : compute_wheel_clicks(w->line_units, w->dx, w->dy, wheel_);
    if (yd) {
      if (x == 0 && y_clicks == 0) return {};
      return start(ToolLauncher::Kind::Other,
                   {"mousemove", "-w", "--", "-x", std::to_string(x), "-y", std::to_string(y_clicks)});
    }
    if (y_clicks != 0)
      if (auto r = start(ToolLauncher::Kind::Other,
                         {"click", "--repeat", std::to_string(std::abs(y_clicks)), y_clicks > 0 ? "4" : "5"});
          !r)
        return r;
    if (x != 0)
      return start(ToolLauncher::Kind::Other, {"click", "--repeat", std::to_string(std::abs(x)), x > 0 ? "7" : "6"});
    return {};
  }
  return {};
}

// ---------------------------------------------------------------- the chain

std::expected<void, std::string> LinuxInput::dispatch_input(const DesktopMonitorInfo& monitor, DesktopInputState& state,
                                                            const Packet& packet) {
  if (packet.get<Packet::ReleaseAll>() != nullptr) {
    const std::uint8_t held = state.held_buttons;
    state.held_buttons = 0;
    state.held_modifiers = 0;
    state.touch_down = false;
    uinput_.if_open([](LinuxUinputInjector& i) { i.release_all_modifiers_and_buttons(true); });
    release_all_modifiers();
    if (held != 0 && has_display(env_))
      with_xtest_conn([&](X11InputConn& c) {
        X11Trap trap(c.x11);
        for (int bit = 0; bit < 5; ++bit)
          if ((held >> bit) & 1) c.xtest.XTestFakeButtonEvent(c.d(), kXButtons[bit], False, 0);
        c.x11.XFlush(c.d());
        return !trap.finish() && c.display->alive();
      });
    return {};
  }
  if (const auto* key = packet.get<Packet::HidKey>(); key != nullptr && key->usage >= 0xE0 && key->usage <= 0xE7) {
    const auto bit = static_cast<std::uint8_t>(1u << (key->usage - 0xE0));
    state.held_modifiers = key->pressed ? (state.held_modifiers | bit) : (state.held_modifiers & ~bit);
  }
  if (const auto* touch = packet.get<Packet::Multitouch>()) {
    const auto pointer = translate_desktop_multitouch_packet(monitor, state, touch->normalized, touch->slots);
    if (!pointer) return {};
    return dispatch_input(monitor, state, Packet(*pointer));
  }
  std::pair<std::int32_t, std::int32_t> clicks{0, 0};
  if (const auto* w = packet.get<Packet::Wheel>()) {
    clicks = compute_wheel_clicks(w->line_units, w->dx, w->dy, wheel_);
    if (clicks == std::pair<std::int32_t, std::int32_t>{0, 0}) return {};
  }
  const auto [wx, wy] = clicks;
  if (is_wayland_session(env_)) {
    if (try_dispatch_via_uinput(monitor, state, packet, wx, wy)) return {};
    if (command_exists(env_, "ydotool")) return dispatch_input_cli_fallback(monitor, state, packet, clicks);
    if (packet.get<Packet::TextCommit>() != nullptr && command_exists(env_, "wtype"))
      return dispatch_input_cli_fallback(monitor, state, packet, clicks);
    const auto xtest = try_dispatch_via_xtest(monitor, state, packet, wx, wy);
    if (!xtest) return std::unexpected(xtest.error());
    if (*xtest) return {};
    return dispatch_input_cli_fallback(monitor, state, packet, clicks);
  }
  const auto xtest = try_dispatch_via_xtest(monitor, state, packet, wx, wy);
  if (!xtest) return std::unexpected(xtest.error());
  if (*xtest) return {};
  if (try_dispatch_via_uinput(monitor, state, packet, wx, wy)) return {};
  return dispatch_input_cli_fallback(monitor, state, packet, clicks);
}

LinuxInput& process_input() {
  static auto* input = new LinuxInput(process_desktop());
  return *input;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
