#pragma once
// Routing of the controller's binary session packets (from the WebSocket
// or the UDP fast path): input goes to the
// backend and is acknowledged with a 0x09 packet (status 1 applied, 2
// paused, 3 refused or failed), frame acknowledgements go to the video pump.
// Terminal packets go to the terminal service, tunnel packets to the
// session's tunnels; packets before authentication, and refused or malformed
// terminal and tunnel packets, are dropped without an answer.
// Both run inside the session loop's pass: an acknowledgement is queued
// without waking the sender, and the pass writes it (or wakes the sender).
#include <cstdint>
#include <span>

#include "zivara/server/sender.hpp"
#include "zivara/server/session_state.hpp"
#include "zivara/server/video_pump.hpp"

namespace wevi_zivara::server {

inline constexpr std::chrono::milliseconds kActivityReportInterval{350};

void route_packet(std::span<const std::uint8_t> packet, HostSession& s, VideoPump& pump, SenderLink& link);
// A control packet (datagram type 3) from the UDP fast path: only input and
// frame acknowledgements travel there; anything else goes to the input
// decoder and is dropped.
void route_udp_packet(std::span<const std::uint8_t> packet, HostSession& s, VideoPump& pump, SenderLink& link);

// The 8-byte input acknowledgement.
std::vector<std::uint8_t> input_ack_packet(std::uint32_t seq, std::uint8_t status, std::uint16_t tenths_100us);

// The counter's next value: wraps from 0xFFFFFFFF to 1, never 0.
std::uint32_t next_input_ack_seq(std::uint32_t seq);

}  // namespace wevi_zivara::server
