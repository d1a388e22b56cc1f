#pragma once
// Key chords and pastes from fuzzer bytes; false when a rule is broken.
//   - byte 0 picks the packet whose send fails (0xFF: none), byte 1 how many of the
//     following NUL-separated texts are modifiers; the first text is the key. A parsed
//     chord goes out through a recording link: every packet reads back as sent, the
//     order is modifiers down, key down, key up, modifiers up, and after any failure no
//     press is left unreleased;
//   - the same bytes as paste text for each line-ending mode (no lone CR or LF where the
//     mode forbids one, the length bound of each), as a shortcut name (a known name or a
//     refusal) and as a key-combo failure text.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/key_chord/key_chord.hpp"
#include "support/recording_input_link.hpp"
#include "zivara/mcp_core/keys.hpp"

inline bool fuzz_mcp_key_chord(const std::uint8_t* data, std::size_t size) {
  namespace mc = wevi_zivara::mcp_core;
  using wevi_proto::wire::WrpInputPacket;
  if (size < 2) return true;
  const int fail_at = data[0] == 0xFF ? -1 : data[0] % 24;
  const std::size_t modifier_count = data[1] % 10;
  std::vector<std::string> texts{""};
  for (std::size_t i = 2; i < size; ++i) {
    if (data[i] == 0)
      texts.emplace_back();
    else
      texts.back() += static_cast<char>(data[i]);
  }
  const std::vector<std::string> modifiers(texts.begin() + 1,
                                           texts.begin() + 1 + std::min(modifier_count, texts.size() - 1));
  const auto parsed = wevi_proto::key_chord::parse_key_chord(texts.front(), modifiers);
  if (!parsed) return !parsed.error().empty();
  const auto* chord = std::get_if<wevi_proto::key_chord::Chord>(&*parsed);
  if (!chord) return true;

  wevi_test::RecordingInputLink link(fail_at);
  const auto result = mc::send_hid_chord_via(link, chord->modifiers, chord->usage);
  for (const auto& p : link.sent) {
    const auto back = WrpInputPacket::decode(p.encode());
    if (!back || !(*back == p) || !p.get<WrpInputPacket::HidKey>()) return false;
  }
  if (!link.keys_down().empty()) return false;
  const auto sent = link.keys();
  const int n = static_cast<int>(sent.size());
  if (result.has_value() != (fail_at < 0 || fail_at >= n)) return false;
  if (!result) return true;
  // The whole chord: its exact sequence.
  const bool modifier_key = chord->usage >= 224 && chord->usage <= 231;
  const bool separate = chord->modifiers != 0 && !modifier_key;
  std::vector<WrpInputPacket::HidKey> want;
  if (separate)
    for (int bit = 0; bit < 8; ++bit)
      if (chord->modifiers & (1u << bit))
        want.push_back({static_cast<std::uint16_t>(224 + bit), true, chord->modifiers, 0});
  want.push_back({chord->usage, true, chord->modifiers, 0});
  want.push_back({chord->usage, false, chord->modifiers, 0});
  if (separate)
    for (int bit = 7; bit >= 0; --bit)
      if (chord->modifiers & (1u << bit)) want.push_back({static_cast<std::uint16_t>(224 + bit), false, 0, 0});
  return sent == want;
}

inline bool fuzz_mcp_paste_texts(const std::uint8_t* data, std::size_t size) {
  namespace mc = wevi_zivara::mcp_core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto preserved = mc::normalize_paste_line_endings(text, "preserve");
  const auto lf = mc::normalize_paste_line_endings(text, "lf");
  const auto crlf = mc::normalize_paste_line_endings(text, "crlf");
  if (!preserved || *preserved != text || !lf || !crlf) return false;
  if (lf->find('\r') != std::string::npos || lf->size() > text.size()) return false;
  for (std::size_t i = 0; i < crlf->size(); ++i) {
    if ((*crlf)[i] == '\r' && (i + 1 == crlf->size() || (*crlf)[i + 1] != '\n')) return false;
    if ((*crlf)[i] == '\n' && (i == 0 || (*crlf)[i - 1] != '\r')) return false;
  }
  if (mc::normalize_paste_line_endings(*crlf, "lf") != lf) return false;
  if (mc::normalize_paste_line_endings("x", text).has_value() !=
      (text.empty() || text == "preserve" || text == "lf" || text == "crlf"))
    return false;
  if (mc::count_unicode_scalars(text) > text.size()) return false;
  const auto shortcut = mc::resolve_paste_shortcut(text, wevi_proto::ZivaraNodeKind::LinuxDesktop);
  if (shortcut) {
    static constexpr std::string_view kNames[] = {"ctrl_v", "cmd_v", "shift_insert", "ctrl_shift_v"};
    if (std::find(std::begin(kNames), std::end(kNames), shortcut->name) == std::end(kNames)) return false;
    if (!wevi_proto::key_chord::parse_key_chord(shortcut->chord)) return false;
  }
  (void)mc::key_combo_failure_is_unsupported(text);
  return true;
}

// Both checks on one input.
inline bool fuzz_mcp_keys(const std::uint8_t* data, std::size_t size) {
  return fuzz_mcp_key_chord(data, size) && fuzz_mcp_paste_texts(data, size);
}
