#pragma once
// The address rules of router port mapping: which IPv4 addresses count as
// this machine's LAN and which as a router's usable public address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::portmap {

using Ipv4 = ws::Ipv4Bytes;

// False for 0.0.0.0, 255.255.255.255, 10/8, 127/8, 172.16/12, 192.168/16,
// 169.254/16, 100.64/10, 198.18/15, 224/4 and 240/4 and above; true for
// every other address (documentation ranges included).
bool is_routable_wan_ipv4(const Ipv4& ip);

// 10/8, 172.16/12 or 192.168/16 (never the shared space 100.64/10): the only
// addresses the mapper treats as its LAN, its gateways and its UPnP peers.
bool is_private_lan_v4(const Ipv4& ip);

// An IPv4 socket address.
struct Endpoint4 {
  Ipv4 ip{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint4&) const = default;
};

// "a.b.c.d:port" (decimal port, no sign); anything else gives none.
std::optional<Endpoint4> parse_endpoint4(std::string_view text);
std::string format_endpoint4(const Endpoint4& ep);

}  // namespace wevi_zivara::portmap
