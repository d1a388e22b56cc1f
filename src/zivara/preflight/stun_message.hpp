#pragma once
// The two STUN messages this program speaks (RFC 5389): the 20-byte Binding
// Request without attributes, and the reading of a Binding Success Response.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/ip/udp.hpp>

namespace wevi_zivara::preflight {

using StunTransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::array<std::uint8_t, 4> kStunMagicCookie{0x21, 0x12, 0xA4, 0x42};

// 12 bytes from the system's random source, new for every probe.
StunTransactionId new_stun_transaction_id();

// Type 0x0001, length 0, the magic cookie, the transaction id.
std::array<std::uint8_t, 20> build_stun_binding_request(const StunTransactionId& id);

// The mapped address of a Binding Success Response (type 0x0101) with the
// cookie and this transaction id. XOR-MAPPED-ADDRESS (0x0020 or 0x8020,
// IPv4 or IPv6) wins wherever it appears; otherwise the last IPv4
// MAPPED-ADDRESS (0x0001), taken as it stands. A datagram shorter than its
// claimed length is refused; bytes after that length are ignored.
std::optional<asio::ip::udp::endpoint> parse_stun_binding_response(std::span<const std::uint8_t> datagram,
                                                                   const StunTransactionId& id);

// An answer worth taking: IPv4 other than 0.0.0.0 and 127/8, or IPv6 other
// than :: and ::1; port not 0.
bool is_accepted_stun_answer(const asio::ip::udp::endpoint& ep);

}  // namespace wevi_zivara::preflight
