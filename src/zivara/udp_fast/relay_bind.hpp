#pragma once
// Binding the host's UDP socket at a relay node: the unsealed 36-byte bind
// datagram (the clear header and a 16-byte tag that proves knowledge of the
// relay session and its token), the relay session id that relay session
// keys start with, and the schedule of bind sends.
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "zivara/udp_fast/datagram.hpp"

namespace wevi_zivara::udp_fast {

using BindTag = std::array<std::uint8_t, 16>;

// First 16 bytes of SHA-256 over "<label>:<host|controller>:<session>:<token>"
// (session and token trimmed).
BindTag derive_relay_udp_bind_mac(bool is_host, std::string_view session, std::string_view token);
// First 8 bytes of SHA-256 over "<label>:<session>" (trimmed), in digest order.
std::array<std::uint8_t, 8> derive_relay_udp_session_id(std::string_view session);
// Bytes 0..7 the relay session id, 8..31 random.
UdpSessionKey generate_relay_udp_session_key(std::string_view session);

std::array<std::uint8_t, 36> build_relay_bind_datagram(std::uint8_t channel,
                                                       std::span<const std::uint8_t, 8> connection_id,
                                                       std::uint64_t counter, const BindTag& tag);

// The multiplexer-wide burst: four sends, at 0, 75, 275 and 725 ms.
inline constexpr std::array<std::chrono::milliseconds, 4> kRelayBurstDelays{
    std::chrono::milliseconds(0), std::chrono::milliseconds(75), std::chrono::milliseconds(200),
    std::chrono::milliseconds(450)};
inline constexpr std::uint64_t kRelayBurstFirstCounter = 1000000;
// Per session: four sends at 0, 60, 240 and 640 ms, then one every 8 s while
// datagrams flow and the peer is known, else every 650 ms.
inline constexpr std::array<std::chrono::milliseconds, 4> kSessionBindDelays{
    std::chrono::milliseconds(0), std::chrono::milliseconds(60), std::chrono::milliseconds(180),
    std::chrono::milliseconds(400)};
inline std::chrono::milliseconds session_bind_interval(bool settled) {
  return settled ? std::chrono::milliseconds(8000) : std::chrono::milliseconds(650);
}

}  // namespace wevi_zivara::udp_fast
