#pragma once
// Key chords and clipboard paste: a key-combo request to the host with raw HID key
// packets when the host does not know the request, and the pure parts of a paste (line
// endings, the shortcut by name, characters counted).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "proto/target/summary.hpp"
#include "proto/wire/input_packet.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/idem.hpp"
#include "zivara/mcp_core/input_link.hpp"

namespace wevi_zivara::client {
class WrpZivaraClient;
}

namespace wevi_zivara::mcp_core {

// The host's `detail` text, or "hid_fallback:" and the canonical chord.
struct McpChordResult {
  std::string detail;
  IdemDeliveryState state = IdemDeliveryState::Acked;
};

inline constexpr std::size_t kMaxPasteBytes = 65536;
inline constexpr std::size_t kMaxTypedBytes = 16384;

// The chord as HID key packets through `link`: the modifiers pressed in bit order
// (unless the key is itself a modifier), the key pressed and released, the modifiers
// released in reverse order, no delays. A failed send stops there, releases what may
// still be down (errors ignored) and returns the text of the failure.
std::expected<void, std::string> send_hid_chord_via(McpInputLink& link, std::uint8_t modifiers, std::uint16_t usage);
// The same (through the client, queued at once, never waiting); after a failure the
// link's release of everything it holds runs too. A failure is dirty.
std::expected<void, McpStructuredError> send_hid_chord_packets(McpInputLink& link, std::uint8_t modifiers,
                                                               std::uint16_t usage);

// Parses the key and modifiers and asks the host for the chord or named action by its
// canonical text; a chord the host calls unsupported goes out as HID packets and waits
// for the acknowledgement (at least `ack_floor`). Named actions never fall back.
asio::awaitable<std::expected<McpChordResult, McpStructuredError>> dispatch_parsed_key_chord(
    std::shared_ptr<client::WrpZivaraClient> client, std::string target_id, std::string key,
    std::vector<std::string> modifiers, std::chrono::milliseconds ack_floor);

// Whether a key-combo failure text asks for the HID fallback: trimmed and lower-cased,
// it begins with "unsupported " or contains ": unsupported ".
bool key_combo_failure_is_unsupported(std::string_view text);

// "preserve" (or empty), "lf" or "crlf"; matched exactly.
std::expected<std::string, McpStructuredError> normalize_paste_line_endings(std::string_view text,
                                                                            std::string_view mode);

struct McpPasteShortcut {
  std::string_view name;   // "ctrl_v", "cmd_v", "shift_insert", "ctrl_shift_v"
  std::string_view chord;  // the key text given to the chord dispatch
};
// "auto" or empty: "cmd_v" on a macOS desktop, else "ctrl_v". Matched exactly.
std::expected<McpPasteShortcut, McpStructuredError> resolve_paste_shortcut(std::string_view name,
                                                                           wevi_proto::ZivaraNodeKind kind);

// Trimmed of white space, ASCII letters lower-cased.
std::string ascii_lower_trimmed(std::string_view text);

// Unicode scalar values of UTF-8 text (bytes that do not begin a character are not counted).
std::uint64_t count_unicode_scalars(std::string_view text);

}  // namespace wevi_zivara::mcp_core
