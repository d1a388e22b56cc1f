#pragma once
// PCP (RFC 6887), the MAP opcode only: one request for UDP and one for TCP,
// each with its own fresh random nonce.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zivara/portmap/mapping.hpp"
#include "zivara/portmap/udp_socket.hpp"

namespace wevi_zivara::portmap {

using PcpNonce = std::array<std::uint8_t, 12>;

PcpNonce fresh_pcp_nonce();

// The 60-byte MAP request: version 2, lifetime 3,600 s, the client address as
// IPv4-mapped IPv6, the nonce, protocol 17 or 6, internal and suggested
// external port `port`, suggested external address IPv4-mapped 0.0.0.0.
std::array<std::uint8_t, 60> pcp_map_request(const Ipv4& client, const PcpNonce& nonce, MapProtocol proto,
                                             std::uint16_t port);

struct PcpGrant {
  std::uint16_t external_port = 0;
  Ipv4 external_ipv4{};
  bool operator==(const PcpGrant&) const = default;
};

// An answer to that request: at least 60 bytes, version 2, opcode 129,
// result 0, the same nonce, protocol and internal port, an assigned port
// that is not 0 and an IPv4-mapped assigned address that is routable. The
// lifetime and epoch are not examined. The source is checked by the caller.
std::optional<PcpGrant> parse_pcp_map_response(std::span<const std::uint8_t> bytes, const PcpNonce& nonce,
                                               MapProtocol proto, std::uint16_t port);

// UDP then TCP with `gateway` on a socket whose time-outs are set; answers
// count only when they come from the gateway's address. The external address
// is the UDP answer's when that counted, else the TCP answer's.
std::optional<RouterMapping> try_pcp(UdpSocket& socket, const Endpoint4& gateway, const Ipv4& local,
                                     std::uint16_t port);

}  // namespace wevi_zivara::portmap
