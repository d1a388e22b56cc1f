#include "proto/key_chord/key_chord.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace wevi_proto::key_chord;
using Mods = std::vector<std::string>;

const std::string kEmptyKey =
    "key must not be empty (examples: 'enter', 'Escape', 'Tab', 'Ctrl+C', 'ctrl_m', 'Alt+F4', or key='l' with "
    "modifiers=['Control'])";
const std::string kTooLong = "key string exceeds maximum length (128 bytes)";
const std::string kTooMany = "modifiers[] exceeds maximum length (8 items)";

std::string unsupported_modifier(const std::string& m) {
  return "unsupported modifier '" + m +
         "' in modifiers[]; valid values: 'ctrl'/'Control', 'alt'/'Alt', 'shift'/'Shift', 'meta'/'Meta'/'cmd'/'win'";
}
std::string unsupported_key(const std::string& k) {
  return "unsupported key or chord '" + k +
         "'; valid examples: 'enter', 'Escape', 'Tab', 'Backspace', 'Delete', 'Up'/'Down'/'Left'/'Right', "
         "'Page_Up', 'F1'..'F12', 'Ctrl+C', 'ctrl_m', 'Ctrl+Shift+I', 'Alt+Tab', 'Cmd+V', or key='l' with "
         "modifiers=['Control']";
}

struct ChordCase {
  std::string key;
  Mods mods;
  std::string canonical;
  std::uint16_t usage;
  std::uint8_t modifiers;
};

TEST(KeyChord, Chords) {
  const ChordCase cases[] = {
      {"a", {"rctrl"}, "ctrl+a", 0x04, 0x10},
      {"a", {"Left_Ctrl", "RIGHT_ALT"}, "ctrl+alt+a", 0x04, 0x41},
      {"a", Mods(8, "ctrl"), "ctrl+a", 0x04, 0x01},
      {"l", {" Control "}, "ctrl+l", 0x0F, 0x01},
      {"Ctrl+C", {}, "ctrl+c", 0x06, 0x01},
      {"ctrl_m", {}, "ctrl+m", 0x10, 0x01},
      {"Alt+F4", {}, "alt+f4", 0x3D, 0x04},
      {"alt-f4", {}, "alt+f4", 0x3D, 0x04},
      {"alt_f4", {}, "alt+f4", 0x3D, 0x04},
      {"meta+ctrl+a", {}, "ctrl+meta+a", 0x04, 0x09},
      {"Cmd+Shift+4", {}, "shift+meta+4", 0x21, 0x0A},
      {" ctrl + shift + a ", {}, "ctrl+shift+a", 0x04, 0x03},
      {"!", {}, "shift+1", 0x1E, 0x02},
      {"ctrl+@", {}, "ctrl+shift+2", 0x1F, 0x03},
      {"A", {}, "a", 0x04, 0x00},
      {"shift+A", {}, "shift+a", 0x04, 0x02},
      {"+", {}, "shift+equal", 0x2E, 0x02},
      {"ctrl++", {}, "ctrl+equal", 0x2E, 0x01},
      {"ctrl-+", {}, "ctrl+shift+equal", 0x2E, 0x03},
      {"shift_+", {}, "shift+equal", 0x2E, 0x02},
      {"ctrl+shift", {}, "ctrl+left_shift", 0xE1, 0x01},
      {"Control", {}, "left_ctrl", 0xE0, 0x00},
      {"Ctrl-Alt-Del", {"shift"}, "ctrl+alt+shift+delete", 0x4C, 0x07},
      {"win+l", {"shift"}, "shift+meta+l", 0x0F, 0x0A},
      {"page-up", {}, "page_up", 0x4B, 0x00},
      {"ctrl_page_up", {}, "ctrl+page_up", 0x4B, 0x01},
      {"ctrl-page-up", {}, "ctrl+page_up", 0x4B, 0x01},
      {"keyz", {}, "z", 0x1D, 0x00},
      {"digit1", {}, "1", 0x1E, 0x00},
      {"numpad_5", {}, "kp_5", 0x5D, 0x00},
      {"Numpad0", {}, "kp_0", 0x62, 0x00},
      {"altgr", {}, "right_alt", 0xE6, 0x00},
      {"\xE3\x80\x80"
       "ctrl+a\xE3\x80\x80",
       {},
       "ctrl+a",
       0x04,
       0x01},
      {"F13", {}, "f13", 0x68, 0x00},
      {"f24", {}, "f24", 0x73, 0x00},
      {"f12", {}, "f12", 0x45, 0x00},
      {"tilde", {}, "shift+backquote", 0x35, 0x02},
      {"ctrl+plus", {}, "ctrl+shift+equal", 0x2E, 0x03},
      {"\"", {}, "shift+quote", 0x34, 0x02},
      {"_", {}, "shift+minus", 0x2D, 0x02},
      {"Return", {}, "enter", 0x28, 0x00},
      {"PAGE_DOWN", {}, "page_down", 0x4E, 0x00},
      {"ctrl+alt+delete", {"alt"}, "ctrl+alt+delete", 0x4C, 0x05},
      {"rshift_rctrl_kp-enter", {}, "ctrl+shift+kp_enter", 0x58, 0x30},
  };
  for (const auto& c : cases) {
    const auto got = parse_key_chord(c.key, c.mods);
    ASSERT_TRUE(got.has_value()) << c.key << ": " << got.error();
    const Chord* chord = std::get_if<Chord>(&*got);
    ASSERT_NE(chord, nullptr) << c.key;
    EXPECT_EQ(*chord, (Chord{c.canonical, c.usage, c.modifiers})) << c.key;
  }
}

TEST(KeyChord, NamedActions) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+Alt+Del", "ctrl_alt_del"},
      {"ctrl-alt-delete", "ctrl_alt_del"},
      {"CTRL_ALT_DEL", "ctrl_alt_del"},
      {"Win+L", "lock_screen"},
      {"win+tab", "mission_control"},
      {"Force+Quit", "task_manager"},
      {"lock_screen", "lock_screen"},
      {"Task-View", "mission_control"},
      {"release_all", "release_all_modifiers"},
      {"suspend", "sleep"},
      {" copy ", "copy"},
      {"spotlight", "start_menu"},
  };
  for (const auto& [key, action] : cases) {
    const auto got = parse_key_chord(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, ParsedKeyChord(NamedAction{action})) << key;
  }
}

TEST(KeyChord, FaultsInOrder) {
  const std::string long_key(129, 'a');
  const struct {
    std::string key;
    Mods mods;
    std::string error;
  } cases[] = {
      {"", {}, kEmptyKey},
      {" \t ", Mods(9, "bogus"), kEmptyKey},  // the key is checked first
      {long_key, {}, kTooLong},
      {"a", Mods(9, "ctrl"), kTooMany},
      {"a", {" bogus "}, unsupported_modifier(" bogus ")},
      {"a", {"ctrl", ""}, unsupported_modifier("")},
      {"a", {"ctrl-left"}, unsupported_modifier("ctrl-left")},
      {"lock_screen", {"ctrl"}, unsupported_key("lock_screen")},
      {"++", {}, unsupported_key("++")},
      {"ctrl+", {}, unsupported_key("ctrl+")},
      {"ctrl++a", {}, unsupported_key("ctrl++a")},
      {"a+b", {}, unsupported_key("a+b")},
      {"ctrl + +", {}, unsupported_key("ctrl + +")},
      {"page up", {}, unsupported_key("page up")},
      {"ctrl-page_up", {}, unsupported_key("ctrl-page_up")},
      {"\xC3\xA9", {}, unsupported_key("\xC3\xA9")},
      {" os+a-", {}, unsupported_key("os+a-")},
  };
  for (const auto& c : cases) {
    const auto got = parse_key_chord(c.key, c.mods);
    ASSERT_FALSE(got.has_value()) << c.key;
    EXPECT_EQ(got.error(), c.error) << c.key;
  }
  // 128 bytes after trimming pass the length check and are then looked up.
  const std::string k128 = " " + std::string(128, 'a') + " ";
  EXPECT_EQ(parse_key_chord(k128).error(), unsupported_key(std::string(128, 'a')));
}

TEST(KeyChord, ModifierNamesAreNotKeyNames) {
  EXPECT_EQ(parse_modifier_bit(" RightOption "), kRightAlt);
  EXPECT_EQ(parse_modifier_bit("os"), kLeftMeta);
  EXPECT_EQ(parse_modifier_bit("left-ctrl"), std::nullopt);  // no "-" to "_" for modifiers
  EXPECT_EQ(parse_modifier_bit(""), std::nullopt);
  EXPECT_EQ(parse_base_hid_key("os"), std::nullopt);
  EXPECT_EQ(parse_base_hid_key("left-ctrl"), (BaseKey{0xE0, 0, "left_ctrl"}));
}

// Every canonical text parses back to the same key and modifier words.
TEST(KeyChord, CanonicalTextsParseBack) {
  std::vector<std::string> keys = {
      "enter", "Escape", "tab", "space", "minus",  "equal", "plus", "tilde",   "!",          "+",
      "~",     "\\",     "'",   "`",     "/",      "kp_7",  "f1",   "F24",     "page_up",    "delete",
      "up",    "apps",   "z",   "0",     "rshift", "altgr", "cmd",  "Control", "numpad_add", "print_screen"};
  const Mods mod_sets[] = {
      {}, {"ctrl"}, {"alt", "shift"}, {"rmeta"}, {"ctrl", "alt", "shift", "meta"}, {"rctrl", "ralt"}};
  std::size_t checked = 0;
  for (const auto& key : keys) {
    for (const auto& mods : mod_sets) {
      const auto first = parse_key_chord(key, mods);
      ASSERT_TRUE(first.has_value()) << key;
      const Chord& chord = std::get<Chord>(*first);
      ++checked;
      if (chord.canonical == "ctrl+alt+delete") continue;  // the named action, below
      const auto again = parse_key_chord(chord.canonical);
      ASSERT_TRUE(again.has_value()) << chord.canonical;
      const Chord* back = std::get_if<Chord>(&*again);
      ASSERT_NE(back, nullptr) << chord.canonical;
      EXPECT_EQ(back->canonical, chord.canonical);
      EXPECT_EQ(back->usage, chord.usage);
    }
  }
  EXPECT_EQ(checked, keys.size() * std::size(mod_sets));
  // The one text that names an action when re-read without modifiers.
  const auto del = parse_key_chord("delete", Mods{"ctrl", "alt"});
  EXPECT_EQ(std::get<Chord>(*del).canonical, "ctrl+alt+delete");
  EXPECT_EQ(*parse_key_chord("ctrl+alt+delete"), ParsedKeyChord(NamedAction{"ctrl_alt_del"}));
}

}  // namespace
