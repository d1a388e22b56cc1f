#pragma once
// The relay edge UDP echo probe: how fast several relay endpoints answer a
// clear "WV" echo datagram, fastest first.
//
// Echo request, 36 bytes: "WV", type 0x0A, 0x00, the nonce (u64 little-
// endian), 24 zero bytes. Echo reply as read here: at least 28 bytes, "WV",
// type 0x0B, the request's nonce at bytes 4..11. The nonce (from the secure
// random source, distinct within a probe) is the only thing
// that ties a reply to its request, together with the reply's source.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/preflight/preflight.hpp"

namespace wevi_zivara::preflight {

using EdgeRtt = std::pair<std::string, std::uint32_t>;  // endpoint text as given, round trip in ms (1..5000)

// The first 5 endpoint texts (relay WebSocket base addresses such as
// "wss://relay.example:443"): each is sent one echo at the UDP port of its
// WebSocket URL (443 for wss, 80 for ws, 17690 without a scheme, or the
// written port); IPv6 and unresolvable entries are skipped. Answers are
// collected until every endpoint sent to has answered or `timeout` passes.
// Empty when the preflight is not Ok or nothing could be sent.
asio::awaitable<std::vector<EdgeRtt>> probe_multi_edge_udp_and_nat(std::vector<std::string> endpoints, Duration timeout,
                                                                   Preflight& preflight = process_preflight());

// The UDP port an endpoint text is probed at: that of its relay WebSocket
// URL (the text, trimmed, trailing '/' removed, plus a relay path), else 17690.
std::uint16_t relay_edge_udp_port(std::string_view endpoint);

// The nonce of an echo reply: at least 28 bytes, "WV", type 0x0B; none otherwise.
std::optional<std::uint64_t> read_edge_echo_reply_nonce(std::span<const std::uint8_t> datagram);

// The 36-byte echo request for `nonce`.
std::array<std::uint8_t, 36> build_edge_echo_request(std::uint64_t nonce);

}  // namespace wevi_zivara::preflight
