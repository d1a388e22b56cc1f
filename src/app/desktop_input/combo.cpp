// Key chords, named system macros and the order of the paths a key combination takes.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/x11_lib.hpp"
#include "app/desktop_input/input.hpp"
#include "app/desktop_input/xtest_conn.hpp"
#include "proto/key_chord/key_chord.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

constexpr const char* kXdotoolModifierNames[8] = {"Control_L", "Shift_L", "Alt_L", "Super_L",
                                                  "Control_R", "Shift_R", "Alt_R", "Super_R"};

struct MacroCombo {
  std::string_view name;
  LinuxInput::Combo combo;
  std::string_view message;
};

LinuxInput::Combo combo(std::vector<std::uint32_t> mods, std::optional<std::uint32_t> key, std::string xdotool,
                        std::vector<std::string> entries) {
  return {std::move(mods), key, std::move(xdotool), std::move(entries)};
}

const std::vector<MacroCombo>& macro_combos() {
  static const std::vector<MacroCombo> table = {
      {"cut", combo({0xFFE3}, 0x78, "Control_L+x", {"29:1", "45:1", "45:0", "29:0"}), "sent Ctrl+X"},
      {"copy", combo({0xFFE3}, 0x63, "Control_L+c", {"29:1", "46:1", "46:0", "29:0"}), "sent Ctrl+C"},
      {"paste", combo({0xFFE3}, 0x76, "Control_L+v", {"29:1", "47:1", "47:0", "29:0"}), "sent Ctrl+V"},
      {"select_all", combo({0xFFE3}, 0x61, "Control_L+a", {"29:1", "30:1", "30:0", "29:0"}), "sent Ctrl+A"},
      {"undo", combo({0xFFE3}, 0x7A, "Control_L+z", {"29:1", "44:1", "44:0", "29:0"}), "sent Ctrl+Z"},
      {"redo", combo({0xFFE3}, 0x79, "Control_L+y", {"29:1", "21:1", "21:0", "29:0"}), "sent Ctrl+Y"},
      {"save", combo({0xFFE3}, 0x73, "Control_L+s", {"29:1", "31:1", "31:0", "29:0"}), "sent Ctrl+S"},
      {"find", combo({0xFFE3}, 0x66, "Control_L+f", {"29:1", "33:1", "33:0", "29:0"}), "sent Ctrl+F"},
      {"start_menu", combo({0xFFEB}, std::nullopt, "Super_L", {"125:1", "125:0"}), "sent Super"},
      {"mission_control", combo({0xFFEB}, std::nullopt, "Super_L", {"125:1", "125:0"}), "sent Super"},
      {"screenshot", combo({0xFF61}, std::nullopt, "Print", {"99:1", "99:0"}), "sent PrintScreen"},
      {"show_desktop", combo({0xFFEB}, 0x64, "Super_L+d", {"125:1", "32:1", "32:0", "125:0"}), "sent Super+D"},
      {"notifications", combo({0xFFEB}, 0x76, "Super_L+v", {"125:1", "47:1", "47:0", "125:0"}),
       "sent Super+V (notifications)"},
      {"close_window", combo({0xFFE9}, 0xFFC1, "Alt_L+F4", {"56:1", "62:1", "62:0", "56:0"}), "sent Alt+F4"},
      {"ctrl_alt_del",
       combo({0xFFE3, 0xFFE9}, 0xFFFF, "Control_L+Alt_L+Delete", {"29:1", "56:1", "111:1", "111:0", "56:0", "29:0"}),
       "sent Ctrl+Alt+Delete"},
      {"task_manager",
       combo({0xFFE3, 0xFFE9}, 0xFFFF, "Control_L+Alt_L+Delete", {"29:1", "56:1", "111:1", "111:0", "56:0", "29:0"}),
       "sent Ctrl+Alt+Delete"},
  };
  return table;
}

std::expected<std::string, std::string> combo_result(std::expected<void, std::string> r, std::string message) {
  if (!r) return std::unexpected(r.error());
  return message;
}

}  // namespace

std::expected<void, std::string> LinuxInput::inject_combo_with_fallback(const Combo& c) {
  auto xtest_tap = [&] {
    if (!c.key_keysym && c.modifier_keysyms.empty()) return false;
    return with_xtest_conn([&](X11InputConn& conn) {
      if (c.key_keysym) return conn.tap_combo_keysyms(c.modifier_keysyms, *c.key_keysym);
      return conn.tap_combo_keysyms({}, c.modifier_keysyms.front());
    });
  };
  auto uinput_step = [&] {
    return !c.ydotool_entries.empty() &&
           uinput_.with_injector([&](LinuxUinputInjector& i) { return i.entries(c.ydotool_entries); });
  };
  auto ydotool_step = [&] {
    if (c.ydotool_entries.empty() || !command_exists(env_, "ydotool")) return false;
    std::vector<std::string> args{"key"};
    args.insert(args.end(), c.ydotool_entries.begin(), c.ydotool_entries.end());
    return start_detached("ydotool", std::move(args));
  };
  auto xdotool_step = [&] {
    return has_x11_env(env_) && command_exists(env_, "xdotool") && start_detached("xdotool", {"key", c.xdotool_combo});
  };
  const bool ok = is_wayland_session(env_) ? (uinput_step() || ydotool_step() || xtest_tap() || xdotool_step())
                                           : (xtest_tap() || uinput_step() || xdotool_step() || ydotool_step());
  if (ok) return {};
  return std::unexpected(std::string("desktop_key_combo_unavailable"));
}

std::expected<std::string, std::string> LinuxInput::send_key_combo(std::string_view text) {
  namespace kc = wevi_proto::key_chord;
  const auto parsed = kc::parse_key_chord(text);
  if (!parsed) return std::unexpected("INVALID_ARGUMENT: " + parsed.error());
  if (const auto* named = std::get_if<kc::NamedAction>(&*parsed)) {
    if (named->action == "release_all_modifiers") {
      release_all_modifiers();
      return std::string("released all modifiers");
    }
    return run_macro(named->action);
  }
  const auto& chord = std::get<kc::Chord>(*parsed);
  const auto keysym = hid_usage_to_x11_keysym(chord.usage);
  const auto code = hid_usage_to_linux_evdev_keycode(chord.usage);
  if (!keysym && !code)
    return std::unexpected(fmt::format("INVALID_ARGUMENT: key '{}' (HID 0x{:02X}) has no Linux keycode mapping",
                                       chord.canonical, chord.usage));
  Combo c;
  std::vector<std::string> names;
  std::vector<std::uint16_t> mod_codes;
  for (int bit = 0; bit < 8; ++bit) {
    if (!((chord.modifiers >> bit) & 1) || chord.usage == 0xE0 + bit) continue;
    c.modifier_keysyms.push_back(kModifierKeysyms[bit]);
    names.emplace_back(kXdotoolModifierNames[bit]);
    mod_codes.push_back(kModifierCodes[bit]);
  }
  c.key_keysym = keysym;
  if (keysym) names.push_back(fmt::format("0x{:04x}", *keysym));
  for (std::size_t i = 0; i < names.size(); ++i) c.xdotool_combo += (i ? "+" : "") + names[i];
  if (code) {
    for (std::uint16_t m : mod_codes) c.ydotool_entries.push_back(fmt::format("{}:1", m));
    c.ydotool_entries.push_back(fmt::format("{}:1", *code));
    c.ydotool_entries.push_back(fmt::format("{}:0", *code));
    for (auto it = mod_codes.rbegin(); it != mod_codes.rend(); ++it)
      c.ydotool_entries.push_back(fmt::format("{}:0", *it));
  }
  return combo_result(inject_combo_with_fallback(c), "sent " + chord.canonical);
}

std::expected<std::string, std::string> LinuxInput::run_macro(std::string_view name) {
  for (const MacroCombo& m : macro_combos())
    if (m.name == name) return combo_result(inject_combo_with_fallback(m.combo), std::string(m.message));
  if (name == "lock_screen") {
    if (run_command_stdout_bounded(env_, "loginctl", std::vector<std::string>{"lock-session"},
                                   desktop_.program_times.lock_session, 1024))
      return std::string("locked Linux session");
    if (command_exists(env_, "xdg-screensaver") && start_detached("xdg-screensaver", {"lock"}))
      return std::string("locked Linux session");
    return combo_result(
        inject_combo_with_fallback(combo({0xFFEB}, 0x6C, "Super_L+l", {"125:1", "38:1", "38:0", "125:0"})),
        "sent Super+L lock shortcut");
  }
  if (name == "wake_screen") {
    // A wake that started nothing is reported as such, naming what is missing.
    if (!has_x11_env(env_))
      return std::unexpected(
          std::string("CAPABILITY_UNSUPPORTED: waking the Linux display needs an X11 DISPLAY and xset"));
    if (!command_exists(env_, "xset"))
      return std::unexpected(
          std::string("CAPABILITY_UNSUPPORTED: install xset (x11-xserver-utils) to wake the Linux display"));
    const bool on = start_detached("xset", {"dpms", "force", "on"});
    const bool reset = start_detached("xset", {"s", "reset"});
    if (!on && !reset)
      return std::unexpected(
          std::string("CAPABILITY_UNSUPPORTED: xset could not be started to wake the Linux display"));
    return std::string("woke Linux display");
  }
  if (name == "host_mute_on" || name == "host_mute_off") {
    const bool mute = name == "host_mute_on";
    const std::string flag = mute ? "1" : "0";
    const bool started =
        (command_exists(env_, "pactl") && start_detached("pactl", {"set-sink-mute", "@DEFAULT_SINK@", flag})) ||
        (command_exists(env_, "wpctl") && start_detached("wpctl", {"set-mute", "@DEFAULT_AUDIO_SINK@", flag}));
    if (!started)
      return std::unexpected(fmt::format("CAPABILITY_UNSUPPORTED: install pactl or wpctl to {} Linux audio output",
                                         mute ? "mute" : "unmute"));
    return std::string(mute ? "muted Linux audio output" : "unmuted Linux audio output");
  }
  if (name == "minimize_window") {
    if (!is_wayland_session(env_) && has_x11_env(env_)) {
      const auto bound = desktop_.program_times.window_tool;
      if (command_exists(env_, "xdotool") &&
          run_command_stdout_bounded(env_, "xdotool", std::vector<std::string>{"getactivewindow", "windowminimize"},
                                     bound, 512))
        return std::string("minimized active X11 window via xdotool");
      if (command_exists(env_, "wmctrl") &&
          run_command_stdout_bounded(env_, "wmctrl", std::vector<std::string>{"-r", ":ACTIVE:", "-b", "add,hidden"},
                                     bound, 512))
        return std::string("minimized active X11 window via wmctrl");
    }
    std::string desktop = non_empty_env(env_, "XDG_CURRENT_DESKTOP").value_or("");
    std::transform(desktop.begin(), desktop.end(), desktop.begin(), [](unsigned char ch) { return std::toupper(ch); });
    if (desktop.find("KDE") != std::string::npos || desktop.find("XFCE") != std::string::npos ||
        desktop.find("MATE") != std::string::npos)
      return combo_result(
          inject_combo_with_fallback(combo({0xFFE9}, 0xFFC6, "Alt_L+F9", {"56:1", "67:1", "67:0", "56:0"})),
          "sent Alt+F9 (minimize window)");
    return combo_result(
        inject_combo_with_fallback(combo({0xFFEB}, 0x68, "Super_L+h", {"125:1", "35:1", "35:0", "125:0"})),
        "sent Super+H (minimize window)");
  }
  if (name == "sleep" || name == "hibernate") return desktop_.schedule_linux_power_suspend(name == "hibernate");
  return std::unexpected(fmt::format("CAPABILITY_UNSUPPORTED: system macro '{}' is unavailable on Linux", name));
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
