#pragma once
// IP address classes used across the system to pick fan-outs, refuse
// non-global answers for public relays and tell LAN peers from others.
// Addresses are raw network-order bytes (asio's to_bytes() gives the same
// arrays), so these helpers need no networking library.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace wevi_zivara::ws {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
using IpBytes = std::variant<Ipv4Bytes, Ipv6Bytes>;

// Literal parsing: dotted quad; IPv6 in standard text form (no brackets).
std::optional<Ipv4Bytes> parse_ipv4(std::string_view text);
std::optional<Ipv6Bytes> parse_ipv6(std::string_view text);
std::optional<IpBytes> parse_ip(std::string_view text);

// A socket address in text: "a.b.c.d:port" or "[v6]:port", the address in
// the strict forms above, the port 0-65535 in decimal digits.
struct IpSocketAddr {
  IpBytes ip;
  std::uint16_t port = 0;
};
std::optional<IpSocketAddr> parse_ip_socket_addr(std::string_view text);

// IPv4: 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16. IPv6: ::1, fc00::/7,
// fe80::/10, or a usable global address on one of this machine's own /64s.
bool is_private_lan_ip(const IpBytes& ip);
bool is_private_lan_ipv4(const Ipv4Bytes& ip);

// False for 0.0.0.0, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16,
// 100.64/10, 198.18/15, 224/4 and 255.255.255.255; true otherwise.
bool is_public_unicast_ipv4(const Ipv4Bytes& ip);

// Addresses a public relay's DNS answer must not point at.
bool is_non_global_relay_ip(const IpBytes& ip);

// 2000::/3 or fd00::/8, minus 2001::/32, 2001:db8::/32, 2002::/16 and
// fdfe:dcba::/32: an IPv6 address worth dialing directly.
bool is_usable_direct_ipv6(const Ipv6Bytes& ip);

bool in_ipv4_net(const Ipv4Bytes& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix);

}  // namespace wevi_zivara::ws
