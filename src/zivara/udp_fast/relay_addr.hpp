#pragma once
// Relay address texts: the parts of a relay WebSocket URL, and the UDP
// socket address of an endpoint text. Malformed text gives none; nothing
// here reports an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace wevi_zivara::udp_fast {

struct RelayWsInfo {
  std::string session;     // trimmed path tail after "/v1/relay/", before the query
  std::uint16_t port = 0;  // the authority's port, else the scheme's default
  std::string token;       // the first "token" query value, trimmed and percent-decoded
  bool operator==(const RelayWsInfo&) const = default;
};

// "wss://" defaults to 443, "ws://" to 80, any other text (no scheme or
// another one) to 17690. None unless the path is "/v1/relay/<session>" with
// a non-empty session.
std::optional<RelayWsInfo> parse_relay_ws_info(std::string_view url);

// A socket address written as "a.b.c.d:port" or "[v6]:port"; decimal port,
// leading zeros allowed, no sign.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

// The UDP address of an endpoint text ("ws://", "wss://" or "udp://" and an
// authority, or a bare authority) at `port`, never the port written in the
// text. Port 0 gives none. IP literals are taken as they stand (IPv6 only in
// brackets); a host name is looked up with the system resolver, in a
// blocking call on the caller's thread, and its first address of either
// family is taken.
std::optional<asio::ip::udp::endpoint> resolve_udp_endpoint_addr(std::string_view endpoint, std::uint16_t port);

// Whether resolve_udp_endpoint_addr would ask the system resolver for this text (its host
// is a name, not an IP literal), and so block.
bool endpoint_needs_lookup(std::string_view endpoint);

}  // namespace wevi_zivara::udp_fast
