// What a stream view shows and reacts to besides the picture, polled by the
// UI on its main thread: the remote cursor, clipboard text the host pushed,
// round-trip time and transport, the pipeline's stage times, the session
// state, and hashes that change when the host's targets or this computer's
// LAN addresses change. Reads the client's local state only; never waits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/session/session_env.hpp"
#include "app/state/app_state.hpp"
#include "proto/json/decl.hpp"
#include "proto/target/summary.hpp"

namespace wevi_zivara_app_lib::commands {

struct ZivaraSessionLiveMeta {
  std::string cursor_css;
  bool cursor_visible = true;
  std::uint64_t clipboard_seq = 0;
  std::optional<std::string> clipboard_text;  // written as null when none
  std::uint32_t live_rtt_ms = 0;
  bool udp_active = false;
  std::string transport_kind;  // "direct_p2p", "official_relay", "self_hosted_relay"
  std::string addr;
  bool trust_asked = false;  // the connect asked the host to trust this controller
  std::uint64_t local_nic_hash = 0;
  float capture_ms = 0, encode_ms = 0, pacer_ms = 0, decode_ms = 0;
  bool fec_active = false;
  std::uint64_t fec_recovered = 0;
  std::uint8_t quality_tier = 0;
  std::string session_state;  // "degraded", "still", "connected"
  std::uint64_t targets_hash = 0;
  std::uint64_t session_serial = 0;  // the client's own number: a new one is a new session
  friend bool operator==(const ZivaraSessionLiveMeta&, const ZivaraSessionLiveMeta&) = default;
};
WEVI_JSON_RECORD(ZivaraSessionLiveMeta);

// The CSS keyword of a cursor shape kind (0..13; 12 and 13 are "none").
std::string_view cursor_css(std::uint8_t kind);

// FNV-1a (64-bit) over the count, then each target's id and status bytes and
// its width, height and refresh rate, masked to 53 bits; never 0. No targets:
// 5239054864098085.
std::uint64_t targets_hash(std::span<const wevi_proto::ZivaraTargetSummary> targets);

// The snapshot for `host_id`, with the clipboard text pushed after
// `since_clipboard_seq`; "ZIVARA_HOST_DISCONNECTED" (after the kicked-host
// sweep) when the session ended since the lookup.
std::expected<ZivaraSessionLiveMeta, std::string> poll_zivara_live_meta(const SessionEnv& env, ZivaraAppState& state,
                                                                        std::string_view host_id,
                                                                        std::uint64_t since_clipboard_seq);

}  // namespace wevi_zivara_app_lib::commands
