#pragma once
// NAT-PMP (RFC 6886): the external address request and the UDP and TCP
// mapping requests, all integers big-endian.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zivara/portmap/mapping.hpp"
#include "zivara/portmap/udp_socket.hpp"

namespace wevi_zivara::portmap {

// Version 0, opcode 0.
std::array<std::uint8_t, 2> nat_pmp_external_ip_request();
// Version 0, opcode 1 (UDP) or 2 (TCP), internal and suggested external port
// `port`, lifetime 3,600 s.
std::array<std::uint8_t, 12> nat_pmp_map_request(MapProtocol proto, std::uint16_t port);

// At least 12 bytes, version 0, opcode 128, result 0, and a routable address
// in bytes 8-11.
std::optional<Ipv4> parse_nat_pmp_external_ip_response(std::span<const std::uint8_t> bytes);
// The mapped external port of an answer to `nat_pmp_map_request(proto, port)`:
// at least 16 bytes, version 0, opcode 128 + request opcode, result 0, the
// same internal port, a mapped port and a lifetime that are not 0.
std::optional<std::uint16_t> parse_nat_pmp_map_response(std::span<const std::uint8_t> bytes, MapProtocol proto,
                                                        std::uint16_t port);

// The whole exchange with `gateway` on a socket whose time-outs are set:
// external address, then UDP, then TCP. Answers count only when they come
// from the gateway's address (any source port). None unless the address
// answer counted and at least one mapping did.
std::optional<RouterMapping> try_nat_pmp(UdpSocket& socket, const Endpoint4& gateway, std::uint16_t port);

}  // namespace wevi_zivara::portmap
