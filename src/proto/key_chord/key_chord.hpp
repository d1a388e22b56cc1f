// The key-chord parser: a written key description ("Ctrl+Shift+I",
// "ctrl_m", "Alt+F4", "Page_Up", "lock_screen", or key "l" with modifiers
// ["Control"]) becomes either a named action or a chord of one main key (USB
// HID usage, page 0x07) and a HID boot-keyboard modifier byte.
//
// Chords carry a canonical text "ctrl+alt+shift+meta+key" (only the
// modifiers present, in that order; left and right sides are not kept in
// the text) which parses back to the same key and modifier words. The one
// exception: "ctrl+alt+delete" re-parsed without modifiers is the named
// action "ctrl_alt_del".
//
// Pure functions over constant tables; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace wevi_proto::key_chord {

// Modifier bits (the side is kept in the byte).
inline constexpr std::uint8_t kLeftCtrl = 0x01, kLeftShift = 0x02, kLeftAlt = 0x04, kLeftMeta = 0x08;
inline constexpr std::uint8_t kRightCtrl = 0x10, kRightShift = 0x20, kRightAlt = 0x40, kRightMeta = 0x80;

inline constexpr std::size_t kMaxKeyBytes = 128;
inline constexpr std::size_t kMaxModifiers = 8;

struct NamedAction {
  std::string_view action;  // canonical action name ("lock_screen", ...), a constant
  friend bool operator==(const NamedAction&, const NamedAction&) = default;
};

struct Chord {
  std::string canonical;    // "ctrl+shift+i"
  std::uint16_t usage = 0;  // main key
  std::uint8_t modifiers = 0;
  friend bool operator==(const Chord&, const Chord&) = default;
};

using ParsedKeyChord = std::variant<NamedAction, Chord>;

// The entry point. Fails with one of five texts (empty key, key too long,
// too many modifiers, unsupported modifier, unsupported key or chord).
std::expected<ParsedKeyChord, std::string> parse_key_chord(std::string_view key,
                                                           std::span<const std::string> modifiers = {});

// One modifier name ("ctrl", "RShift", "AltGr", ...), trimmed and ASCII
// lower-cased; its single bit, or nothing.
std::optional<std::uint8_t> parse_modifier_bit(std::string_view text);

struct BaseKey {
  std::uint16_t usage = 0;
  std::uint8_t implied = 0;    // kLeftShift for shifted characters ("!", "plus"), else 0
  std::string_view canonical;  // canonical key name ("1", "page_up", "left_ctrl")
  friend bool operator==(const BaseKey&, const BaseKey&) = default;
};

// One key: a single printable ASCII character as it is, or a key name
// matched after ASCII lower-casing and "-" to "_".
std::optional<BaseKey> parse_base_hid_key(std::string_view text);

// "mod+mod+key" (and "mod++" for the "+" key) with `modifiers` already held.
std::optional<Chord> try_parse_split_chord(std::string_view text, std::uint8_t modifiers);

// "mod_mod_key" or "mod-mod-key": leading modifiers each followed by
// `separator`, the key tried before each further split.
std::optional<Chord> try_parse_prefix_modifiers(std::string_view text, char separator, std::uint8_t modifiers);

std::string format_canonical_chord(std::uint8_t modifiers, std::string_view key_name);

}  // namespace wevi_proto::key_chord
