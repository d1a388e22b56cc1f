#pragma once
// Media lanes: extra relay WebSockets (lanes 0 to 15) that carry host-to-controller records
// sealed under keys derived from the session transcript, so no new key exchange is needed.
//   prk             = HKDF-Extract(salt "mola-tun-s4s9-w8-fotos-grit", transcript)
//   lane key        = HKDF-Expand(prk, "mola-tun-s4s9-w8-fotos-n3a" | "mola-tun-s4s9-w7-fotos-n3a-<n>")
//   controller bind = HKDF-Expand(prk, "mola-tun-s4s9-w8-fotos-qlock" | "mola-tun-s4s9-w7-fotos-qlock-<n>")
//   host bind       = HKDF-Expand(prk, "mola-tun-s4s9-w8-fotos-plock" | "mola-tun-s4s9-w7-fotos-plock-<n>")
// (the first label for lane 0, the second with the decimal lane number for lanes 1 to 15).
// Each end sends its binding frame on a fresh lane and checks the other's with
// constant_time_eq_34.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zivara/e2ee/bytes.hpp"
#include "zivara/e2ee/half_cipher.hpp"

namespace wevi_zivara::e2ee {

inline constexpr std::uint8_t kMaxMediaLane = 15;

struct MediaLaneMaterial {
  WrpE2eeHalfCipher host_lane_cipher;                       // the host seals the lane's records
  std::array<std::uint8_t, 34> controller_binding_frame{};  // 0x7E 0x11 | controller binding
  std::array<std::uint8_t, 34> host_binding_frame{};        // 0x7E 0x12 | host binding
  WrpE2eeHalfCipher controller_lane_cipher;                 // the controller opens them (same key)
};

// Errors: "invalid E2EE media lane index {} (max 15)", "refusing to derive media lane keys
// from all-zero transcript_id", "HKDF media fill failed", and that of from_raw_key.
Result<MediaLaneMaterial> derive_media_lane_ciphers(TranscriptView transcript, std::uint8_t lane);

// The lane's relay address: the session URL whose path holds "/v1/relay/<id>" with
// "__media" (lane 0) or "__media_<n>" appended to the id, the query kept after it. None
// for lane 16 or more, no "/v1/relay/", an empty id, an id with "/", or an id that already
// names a lane or substream.
std::optional<std::string> derive_media_relay_lane_ws_url(std::string_view session_url, std::uint8_t lane);

}  // namespace wevi_zivara::e2ee
