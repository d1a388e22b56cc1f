#include "proto/key_chord/key_chord.hpp"

#include <fmt/format.h>

#include "proto/key_chord/tables.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::key_chord {
namespace {

using unicode::trim_white_space;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string replace_all(std::string text, std::string_view from, char to) {
  for (char& c : text)
    if (from.find(c) != std::string_view::npos) c = to;
  return text;
}

Chord make_chord(std::uint8_t modifiers, const BaseKey& key) {
  return Chord{format_canonical_chord(modifiers, key.canonical), key.usage, modifiers};
}

// The text after the first separator, and the modifier bit before it; nothing
// when there is no separator, only white space after it, or no modifier
// before it.
struct Split {
  std::uint8_t bit;
  std::string_view rest;
};
std::optional<Split> split_modifier(std::string_view text, char separator) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + 1);
  if (trim_white_space(rest).empty()) return std::nullopt;
  const auto bit = parse_modifier_bit(text.substr(0, at));
  if (!bit) return std::nullopt;
  return Split{*bit, rest};
}

}  // namespace

std::optional<std::uint8_t> parse_modifier_bit(std::string_view text) {
  return detail::modifier_bit(ascii_lower(trim_white_space(text)));
}

std::optional<BaseKey> parse_base_hid_key(std::string_view text) {
  const std::string_view key = trim_white_space(text);
  if (key.empty()) return std::nullopt;
  if (key.size() == 1) return detail::one_character_key(key[0]);
  return detail::named_key(replace_all(ascii_lower(key), "-", '_'));
}

std::string format_canonical_chord(std::uint8_t m, std::string_view key_name) {
  std::string out;
  auto word = [&](std::uint8_t bits, std::string_view w) {
    if (m & bits) {
      out += w;
      out += '+';
    }
  };
  word(kLeftCtrl | kRightCtrl, "ctrl");
  word(kLeftAlt | kRightAlt, "alt");
  word(kLeftShift | kRightShift, "shift");
  word(kLeftMeta | kRightMeta, "meta");
  out += key_name;
  return out;
}

std::optional<Chord> try_parse_split_chord(std::string_view text, std::uint8_t modifiers) {
  std::string_view key_part, modifier_part;
  if (text.size() >= 2 && text.ends_with("++")) {
    key_part = "+";
    modifier_part = text.substr(0, text.size() - 2);
  } else {
    const std::size_t last = text.rfind('+');
    if (last == std::string_view::npos) return std::nullopt;
    key_part = text.substr(last + 1);
    modifier_part = text.substr(0, last);
  }
  for (std::string_view rest = modifier_part;;) {
    const std::size_t plus = rest.find('+');
    const std::string_view piece = trim_white_space(rest.substr(0, plus));
    if (piece.empty()) return std::nullopt;
    const auto bit = parse_modifier_bit(piece);
    if (!bit) return std::nullopt;
    modifiers |= *bit;
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  const auto key = parse_base_hid_key(key_part);
  if (!key) return std::nullopt;
  // "ctrl++" names the "+" key itself: the equal key, without its shift.
  if (trim_white_space(key_part) != "+") modifiers |= key->implied;
  return make_chord(modifiers, *key);
}

std::optional<Chord> try_parse_prefix_modifiers(std::string_view text, char separator, std::uint8_t modifiers) {
  auto split = split_modifier(trim_white_space(text), separator);
  while (split) {
    modifiers |= split->bit;
    if (const auto key = parse_base_hid_key(split->rest)) return make_chord(modifiers | key->implied, *key);
    split = split_modifier(split->rest, separator);
  }
  return std::nullopt;
}

std::expected<ParsedKeyChord, std::string> parse_key_chord(std::string_view key_text,
                                                           std::span<const std::string> modifier_list) {
  const std::string_view key = trim_white_space(key_text);
  if (key.empty())
    return std::unexpected(
        "key must not be empty (examples: 'enter', 'Escape', 'Tab', 'Ctrl+C', 'ctrl_m', 'Alt+F4', or key='l' with "
        "modifiers=['Control'])");
  if (key.size() > kMaxKeyBytes) return std::unexpected("key string exceeds maximum length (128 bytes)");
  if (modifier_list.size() > kMaxModifiers) return std::unexpected("modifiers[] exceeds maximum length (8 items)");
  std::uint8_t m = 0;
  for (const std::string& entry : modifier_list) {
    const auto bit = parse_modifier_bit(entry);
    if (!bit)
      return std::unexpected(
          fmt::format("unsupported modifier '{}' in modifiers[]; valid values: 'ctrl'/'Control', 'alt'/'Alt', "
                      "'shift'/'Shift', 'meta'/'Meta'/'cmd'/'win'",
                      entry));
    m |= *bit;
  }
  if (m == 0) {
    if (const auto action = detail::named_action(replace_all(ascii_lower(key), "+-", '_'))) return NamedAction{*action};
  }
  if (const auto base = parse_base_hid_key(key)) return make_chord(m | base->implied, *base);
  if (key.find('+') != std::string_view::npos) {
    if (auto chord = try_parse_split_chord(key, m)) return *std::move(chord);
  }
  const char separator = key.find('_') != std::string_view::npos ? '_' : '-';
  if (key.find(separator) != std::string_view::npos) {
    if (auto chord = try_parse_prefix_modifiers(key, separator, m)) return *std::move(chord);
  }
  return std::unexpected(fmt::format(
      "unsupported key or chord '{}'; valid examples: 'enter', 'Escape', 'Tab', 'Backspace', 'Delete', "
      "'Up'/'Down'/'Left'/'Right', 'Page_Up', 'F1'..'F12', 'Ctrl+C', 'ctrl_m', 'Ctrl+Shift+I', 'Alt+Tab', 'Cmd+V', "
      "or key='l' with modifiers=['Control']",
      key));
}

}  // namespace wevi_proto::key_chord
