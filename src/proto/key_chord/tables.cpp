#include "proto/key_chord/tables.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace wevi_proto::key_chord::detail {
namespace {

struct ModifierName {
  std::string_view name;
  std::uint8_t bit;
};
constexpr ModifierName kModifiers[] = {
    {"ctl", kLeftCtrl},
    {"ctrl", kLeftCtrl},
    {"lctrl", kLeftCtrl},
    {"control", kLeftCtrl},
    {"left_ctrl", kLeftCtrl},
    {"leftcontrol", kLeftCtrl},
    {"shft", kLeftShift},
    {"shift", kLeftShift},
    {"lshift", kLeftShift},
    {"leftshift", kLeftShift},
    {"left_shift", kLeftShift},
    {"alt", kLeftAlt},
    {"opt", kLeftAlt},
    {"menu", kLeftAlt},
    {"lalt", kLeftAlt},
    {"option", kLeftAlt},
    {"leftalt", kLeftAlt},
    {"left_alt", kLeftAlt},
    {"leftoption", kLeftAlt},
    {"os", kLeftMeta},
    {"cmd", kLeftMeta},
    {"win", kLeftMeta},
    {"gui", kLeftMeta},
    {"meta", kLeftMeta},
    {"lwin", kLeftMeta},
    {"lcmd", kLeftMeta},
    {"super", kLeftMeta},
    {"lmeta", kLeftMeta},
    {"command", kLeftMeta},
    {"windows", kLeftMeta},
    {"left_meta", kLeftMeta},
    {"rctrl", kRightCtrl},
    {"right_ctrl", kRightCtrl},
    {"rightcontrol", kRightCtrl},
    {"rshift", kRightShift},
    {"rightshift", kRightShift},
    {"right_shift", kRightShift},
    {"ralt", kRightAlt},
    {"altgr", kRightAlt},
    {"rightalt", kRightAlt},
    {"right_alt", kRightAlt},
    {"rightoption", kRightAlt},
    {"rwin", kRightMeta},
    {"rcmd", kRightMeta},
    {"rmeta", kRightMeta},
    {"right_meta", kRightMeta},
};

struct ActionName {
  std::string_view name;
  std::string_view canonical;
};
constexpr ActionName kActions[] = {
    {"cut", "cut"},
    {"copy", "copy"},
    {"paste", "paste"},
    {"undo", "undo"},
    {"redo", "redo"},
    {"save", "save"},
    {"find", "find"},
    {"select_all", "select_all"},
    {"lock_screen", "lock_screen"},
    {"win_l", "lock_screen"},
    {"show_desktop", "show_desktop"},
    {"win_d", "show_desktop"},
    {"mission_control", "mission_control"},
    {"win_tab", "mission_control"},
    {"task_view", "mission_control"},
    {"start_menu", "start_menu"},
    {"spotlight", "start_menu"},
    {"task_manager", "task_manager"},
    {"force_quit", "task_manager"},
    {"ctrl_alt_del", "ctrl_alt_del"},
    {"ctrl_alt_delete", "ctrl_alt_del"},
    {"close_window", "close_window"},
    {"minimize_window", "minimize_window"},
    {"screenshot", "screenshot"},
    {"host_mute_on", "host_mute_on"},
    {"host_mute_off", "host_mute_off"},
    {"wake_screen", "wake_screen"},
    {"release_all_modifiers", "release_all_modifiers"},
    {"release_all", "release_all_modifiers"},
    {"sleep", "sleep"},
    {"suspend", "sleep"},
    {"hibernate", "hibernate"},
    {"notifications", "notifications"},
};

// Keys with fixed names: canonical name, usage, aliases ("+" marks an alias
// that stands for the shifted key).
struct KeyRow {
  std::string_view canonical;
  std::uint16_t usage;
  std::string_view aliases;  // separated by blanks
};
constexpr KeyRow kKeyRows[] = {
    {"enter", 0x28, "cr lf ret return"},
    {"escape", 0x29, "esc"},
    {"backspace", 0x2A, "bs bksp"},
    {"tab", 0x2B, ""},
    {"space", 0x2C, "spc spacebar"},
    {"minus", 0x2D, "dash hyphen"},
    {"equal", 0x2E, "equals +plus"},
    {"bracket_left", 0x2F, "lbracket bracketleft left_bracket"},
    {"bracket_right", 0x30, "rbracket bracketright right_bracket"},
    {"backslash", 0x31, "bslash"},
    {"semicolon", 0x33, ""},
    {"quote", 0x34, "apostrophe single_quote"},
    {"backquote", 0x35, "grave backtick +tilde"},
    {"comma", 0x36, ""},
    {"period", 0x37, "dot"},
    {"slash", 0x38, "forwardslash forward_slash"},
    {"caps_lock", 0x39, "caps capslock"},
    {"print_screen", 0x46, "prtsc sysrq prtscr printscreen"},
    {"scroll_lock", 0x47, "scrolllock"},
    {"pause", 0x48, "break"},
    {"insert", 0x49, "ins"},
    {"home", 0x4A, ""},
    {"page_up", 0x4B, "pgup prior pageup"},
    {"delete", 0x4C, "del forwarddelete forward_delete"},
    {"end", 0x4D, ""},
    {"page_down", 0x4E, "next pgdn pagedown"},
    {"right", 0x4F, "arrowright arrow_right"},
    {"left", 0x50, "arrowleft arrow_left"},
    {"down", 0x51, "arrowdown arrow_down"},
    {"up", 0x52, "arrowup arrow_up"},
    {"num_lock", 0x53, "numlock"},
    {"kp_divide", 0x54, "numpaddivide numpad_divide"},
    {"kp_multiply", 0x55, "numpadmultiply numpad_multiply"},
    {"kp_subtract", 0x56, "numpadsubtract numpad_subtract"},
    {"kp_add", 0x57, "numpadadd numpad_add"},
    {"kp_enter", 0x58, "numpadenter numpad_enter"},
    {"kp_decimal", 0x63, "numpaddecimal numpad_decimal"},
    {"context_menu", 0x65, "apps application contextmenu"},
    {"left_ctrl", 0xE0, "ctrl lctrl control leftcontrol"},
    {"left_shift", 0xE1, "shift lshift leftshift"},
    {"left_alt", 0xE2, "alt opt lalt option leftalt"},
    {"left_meta", 0xE3, "cmd gui win lwin meta lmeta super command windows"},
    {"right_ctrl", 0xE4, "rctrl rightcontrol"},
    {"right_shift", 0xE5, "rshift rightshift"},
    {"right_alt", 0xE6, "ralt altgr rightalt"},
    {"right_meta", 0xE7, "rcmd rwin rmeta"},
};

// Names of the punctuation keys, which the one-character table shares.
struct Punct {
  char plain;
  char shifted;
  std::string_view name;
  std::uint16_t usage;
};
constexpr Punct kPunct[] = {
    {'-', '_', "minus", 0x2D},         {'=', '+', "equal", 0x2E},      {'[', '{', "bracket_left", 0x2F},
    {']', '}', "bracket_right", 0x30}, {'\\', '|', "backslash", 0x31}, {';', ':', "semicolon", 0x33},
    {'\'', '"', "quote", 0x34},        {'`', '~', "backquote", 0x35},  {',', '<', "comma", 0x36},
    {'.', '>', "period", 0x37},        {'/', '?', "slash", 0x38},
};
// Shifted digit characters, for "1" to "9" then "0".
constexpr std::string_view kShiftedDigits = "!@#$%^&*()";
constexpr std::string_view kDigits = "1234567890";

// Names generated for letters, digits, function and keypad keys live here.
struct Names {
  std::vector<std::string> storage;
  std::unordered_map<std::string_view, BaseKey> keys;
};

const Names& names() {
  static const Names n = [] {
    Names out;
    // Reserve first: views into the strings must not move.
    out.storage.reserve(256);
    auto keep = [&](std::string s) -> std::string_view { return out.storage.emplace_back(std::move(s)); };
    auto add = [&](std::string_view name, BaseKey key) { out.keys.emplace(name, key); };
    for (int i = 0; i < 26; ++i) {
      const std::string_view letter = keep(std::string(1, static_cast<char>('a' + i)));
      const BaseKey key{static_cast<std::uint16_t>(0x04 + i), 0, letter};
      add(letter, key);
      add(keep("key" + std::string(letter)), key);
    }
    for (int i = 0; i < 10; ++i) {
      const std::string_view digit = kDigits.substr(i, 1);
      const BaseKey key{static_cast<std::uint16_t>(0x1E + i), 0, digit};
      add(digit, key);
      add(keep("digit" + std::string(digit)), key);
      const std::string_view kp = keep("kp_" + std::string(digit));
      const BaseKey pad{static_cast<std::uint16_t>(i == 9 ? 0x62 : 0x59 + i), 0, kp};
      add(kp, pad);
      add(keep("numpad" + std::string(digit)), pad);
      add(keep("numpad_" + std::string(digit)), pad);
    }
    for (int i = 1; i <= 24; ++i) {
      const std::string_view f = keep("f" + std::to_string(i));
      add(f, BaseKey{static_cast<std::uint16_t>(i <= 12 ? 0x3A + i - 1 : 0x68 + i - 13), 0, f});
    }
    for (const KeyRow& row : kKeyRows) {
      add(row.canonical, BaseKey{row.usage, 0, row.canonical});
      for (std::string_view rest = row.aliases; !rest.empty();) {
        const std::size_t blank = rest.find(' ');
        std::string_view alias = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
        const bool shifted = alias.starts_with('+');
        if (shifted) alias.remove_prefix(1);
        add(alias, BaseKey{row.usage, shifted ? kLeftShift : std::uint8_t{0}, row.canonical});
      }
    }
    return out;
  }();
  return n;
}

}  // namespace

std::optional<std::uint8_t> modifier_bit(std::string_view lower_name) {
  for (const ModifierName& m : kModifiers)
    if (m.name == lower_name) return m.bit;
  return std::nullopt;
}

std::optional<std::string_view> named_action(std::string_view normalised) {
  for (const ActionName& a : kActions)
    if (a.name == normalised) return a.canonical;
  return std::nullopt;
}

std::optional<BaseKey> one_character_key(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return named_key(std::string_view(&c, 1));
  if (const std::size_t i = kShiftedDigits.find(c); i != std::string_view::npos) {
    BaseKey key = *named_key(kDigits.substr(i, 1));
    key.implied = kLeftShift;
    return key;
  }
  for (const Punct& p : kPunct) {
    if (c == p.plain) return BaseKey{p.usage, 0, p.name};
    if (c == p.shifted) return BaseKey{p.usage, kLeftShift, p.name};
  }
  return std::nullopt;
}

std::optional<BaseKey> named_key(std::string_view normalised) {
  const auto& keys = names().keys;
  if (const auto it = keys.find(normalised); it != keys.end()) return it->second;
  return std::nullopt;
}

}  // namespace wevi_proto::key_chord::detail
