// Key chords: the key-combo request, its HID fallback and the release of what a broken
// chord pressed; the pure parts of the clipboard paste.
#include "zivara/mcp_core/keys.hpp"

#include <chrono>
#include <vector>

#include "proto/key_chord/key_chord.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/pointer_input.hpp"

namespace wevi_zivara::mcp_core {

namespace {

using wevi_proto::wire::WrpInputPacket;

// The number of a modifier key is this base plus its bit in the modifier mask: bit 0 gives 224 and
// bit 7 gives 231, the last one.
constexpr std::uint16_t kFirstModifierKey = 224;
constexpr std::uint16_t kLastModifierKey = 231;

// One pass from left to right: text put in is not searched again, so replacing "\n" by "\r\n"
// comes to an end. `from` must not be empty, since an empty one matches everywhere and moves `i`
// on by nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string ascii_lower_trimmed(std::string_view text) {
  std::string out(wevi_proto::unicode::trim_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Modifiers 5 with usage 4 send 224 down, 226 down, 4 down, 4 up, 226 up, 224 up. `down` mirrors
// this order, so both the normal release and the one after a failure work from its end.
std::expected<void, std::string> send_hid_chord_via(McpInputLink& link, std::uint8_t modifiers, std::uint16_t usage) {
  const auto send = [&](const WrpInputPacket& p) { return link.send(p); };
  // A key that is itself a modifier goes out alone, with the mask in its packets: usage 225 with
  // modifiers 2 sends one press and one release, not 225 pressed twice.
  const bool separate = modifiers != 0 && (usage < kFirstModifierKey || usage > kLastModifierKey);
  // What is down now, in the order it went down.
  std::vector<WrpInputPacket::HidKey> down;
  // Reports the first failure whatever becomes of these releases, since the link may be the very
  // thing that is broken. An empty `down` sends nothing.
  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    for (auto it = down.rbegin(); it != down.rend(); ++it) (void)send(WrpInputPacket::HidKey{it->usage, false, 0, 0});
    return std::unexpected(std::move(text));
  };
  auto press = [&](std::uint16_t u, std::uint8_t m) -> std::expected<void, std::string> {
    // Counted as down before the send: a failed send may still have reached the host.
    down.push_back({u, true, m, 0});
    return send(WrpInputPacket::HidKey{u, true, m, 0});
  };
  if (separate)
    for (int bit = 0; bit < 8; ++bit)
      if (modifiers & (1u << bit))
        if (auto sent = press(static_cast<std::uint16_t>(kFirstModifierKey + bit), modifiers); !sent)
          return failed(std::move(sent.error()));
  if (auto sent = press(usage, modifiers); !sent) return failed(std::move(sent.error()));
  // The key stays in `down` until its release has gone out, so when this send fails, `failed`
  // tries the release once more before it turns to the modifiers.
  if (auto sent = send(WrpInputPacket::HidKey{usage, false, modifiers, 0}); !sent)
    return failed(std::move(sent.error()));
  down.pop_back();
  // Each modifier leaves the list only after its release was accepted; a failure here retries that
  // one and the ones pressed before it.
  while (!down.empty()) {
    if (auto sent = send(WrpInputPacket::HidKey{down.back().usage, false, 0, 0}); !sent)
      return failed(std::move(sent.error()));
    down.pop_back();
  }
  return {};
}

std::expected<void, McpStructuredError> send_hid_chord_packets(McpInputLink& link, std::uint8_t modifiers,
                                                               std::uint16_t usage) {
  auto sent = send_hid_chord_via(link, modifiers, usage);
  if (sent) return {};
  // The client lifts whatever it still counts as held (also when the releases above
  // could not go out, so that a later release does not count on them).
  link.release_held();
  return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
}

// "Host: Unsupported action" matches through its second form. A bare "unsupported" does not: both
// forms need a blank after the word, and trimming takes a trailing one away.
bool key_combo_failure_is_unsupported(std::string_view text) {
  const std::string t = ascii_lower_trimmed(text);
  return t.starts_with("unsupported ") || t.find(": unsupported ") != std::string::npos;
}

// The arguments are taken by value because the coroutine frame must own them while it waits for
// the host.
asio::awaitable<std::expected<McpChordResult, McpStructuredError>> dispatch_parsed_key_chord(
    std::shared_ptr<client::WrpZivaraClient> client, std::string target_id, std::string key,
    std::vector<std::string> modifiers, std::chrono::milliseconds ack_floor) {
  auto parsed = wevi_proto::key_chord::parse_key_chord(key, modifiers);
  if (!parsed)
    co_return std::unexpected(McpStructuredError::new_error("INVALID_ARGUMENT", parsed.error(), false, false));
  // A named action has no modifiers and usage to send as packets, so its failure is final, even
  // one that says "unsupported".
  if (const auto* named = std::get_if<wevi_proto::key_chord::NamedAction>(&*parsed)) {
    auto combo = co_await client->send_key_combo(target_id, std::string(named->action));
    if (!combo) co_return std::unexpected(McpStructuredError::from_backend_err(combo.error(), true));
    co_return McpChordResult{std::move(*combo), IdemDeliveryState::Acked};
  }
  const auto& chord = std::get<wevi_proto::key_chord::Chord>(*parsed);
  auto combo = co_await client->send_key_combo(target_id, chord.canonical);
  if (combo) co_return McpChordResult{std::move(*combo), IdemDeliveryState::Acked};
  // Only a host that says it does not know the request gets the packets. After another kind of
  // failure the chord may already have been carried out, and sending it again could press it
  // twice.
  if (!key_combo_failure_is_unsupported(combo.error()))
    co_return std::unexpected(McpStructuredError::from_backend_err(combo.error(), true));
  ClientInputLink link(client);
  // Read before the first packet: the wait below counts only acknowledgements with a number above
  // it, so an older one cannot stand for this chord.
  const std::uint64_t baseline = link.ack_baseline();
  const auto start = std::chrono::steady_clock::now();
  if (auto sent = send_hid_chord_packets(link, chord.modifiers, chord.usage); !sent)
    co_return std::unexpected(std::move(sent.error()));
  auto ack = co_await await_optional_input_ack(start, link, baseline, ack_floor);
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  // The state comes from the wait and need not be Acked: it is Delivered when time ran out and
  // NotDelivered when the host said so.
  co_return McpChordResult{"hid_fallback:" + chord.canonical, ack->first};
}

std::expected<std::string, McpStructuredError> normalize_paste_line_endings(std::string_view text,
                                                                            std::string_view mode) {
  if (mode.empty() || mode == "preserve") return std::string(text);
  if (mode != "lf" && mode != "crlf")
    return std::unexpected(McpStructuredError::new_error(
        "INVALID_ARGUMENT", "line_ending must be 'preserve', 'lf', or 'crlf', got '" + std::string(mode) + "'", false,
        false));
  // "\r\n" must go first; replacing "\r" first would turn it into two line ends. "a\r\nb\rc"
  // becomes "a\nb\nc".
  std::string lf = replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n");
  if (mode == "lf") return lf;
  // Built from the LF form, so that a "\r\n" already in the text does not become "\r\r\n".
  return replace_all(lf, "\n", "\r\n");
}

std::expected<McpPasteShortcut, McpStructuredError> resolve_paste_shortcut(std::string_view name,
                                                                           wevi_proto::ZivaraNodeKind kind) {
  // Static, and made of literals, so the string views in the returned copy stay valid after the
  // call.
  static constexpr McpPasteShortcut kShortcuts[] = {
      {"ctrl_v", "ctrl+v"}, {"cmd_v", "cmd+v"}, {"shift_insert", "shift+insert"}, {"ctrl_shift_v", "ctrl+shift+v"}};
  // Settled before the search, so the default takes the same way through the table as a given
  // name, and the refusal below quotes only names the caller wrote.
  if (name.empty() || name == "auto") name = kind == wevi_proto::ZivaraNodeKind::MacOsDesktop ? "cmd_v" : "ctrl_v";
  for (const auto& s : kShortcuts)
    if (s.name == name) return s;
  return std::unexpected(McpStructuredError::new_error(
      "INVALID_ARGUMENT",
      "shortcut must be 'auto', 'ctrl_v', 'cmd_v', 'shift_insert', or 'ctrl_shift_v', got '" + std::string(name) + "'",
      false, false));
}

// In UTF-8 every byte of a character after its first has the form 10xxxxxx; the others are
// counted. "aé" is the three bytes 61 C3 A9 and gives 2. The text is not checked, so a lead byte
// with nothing after it counts as one.
std::uint64_t count_unicode_scalars(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace wevi_zivara::mcp_core
