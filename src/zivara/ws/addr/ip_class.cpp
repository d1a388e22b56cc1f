#include "zivara/ws/addr/ip_class.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

#include "zivara/ws/addr/interfaces.hpp"

namespace wevi_zivara::ws {

std::optional<Ipv4Bytes> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::string s(text);
  Ipv4Bytes out{};
  if (::inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<Ipv6Bytes> parse_ipv6(std::string_view text) {
  if (text.size() > 45) return std::nullopt;
  std::string s(text);
  Ipv6Bytes out{};
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<IpBytes> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpBytes(*v4);
  if (auto v6 = parse_ipv6(text)) return IpBytes(*v6);
  return std::nullopt;
}

bool in_ipv4_net(const Ipv4Bytes& ip, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
  auto v = (std::uint32_t(ip[0]) << 24) | (ip[1] << 16) | (ip[2] << 8) | ip[3];
  auto n = (std::uint32_t(a) << 24) | (b << 16) | (c << 8) | d;
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (v & mask) == (n & mask);
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<IpSocketAddr> parse_ip_socket_addr(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = parse_ipv6(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return IpSocketAddr{*ip, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return IpSocketAddr{*ip, *port};
}

namespace {

bool is_broadcast(const Ipv4Bytes& ip) { return ip == Ipv4Bytes{255, 255, 255, 255}; }

// The RFC 1918, loopback and link-local ranges that every rule here shares.
bool is_local_range_v4(const Ipv4Bytes& ip) {
  return in_ipv4_net(ip, 10, 0, 0, 0, 8) || in_ipv4_net(ip, 127, 0, 0, 0, 8) || in_ipv4_net(ip, 169, 254, 0, 0, 16) ||
         in_ipv4_net(ip, 172, 16, 0, 0, 12) || in_ipv4_net(ip, 192, 168, 0, 0, 16);
}

bool non_global_v4(const Ipv4Bytes& ip) {
  return in_ipv4_net(ip, 0, 0, 0, 0, 8) || is_local_range_v4(ip) || in_ipv4_net(ip, 100, 64, 0, 0, 10) ||
         in_ipv4_net(ip, 224, 0, 0, 0, 4) || is_broadcast(ip);
}

std::uint64_t high64(const Ipv6Bytes& ip) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | ip[i];
  return v;
}

}  // namespace

bool is_private_lan_ipv4(const Ipv4Bytes& ip) { return is_local_range_v4(ip); }

bool is_private_lan_ip(const IpBytes& ip) {
  if (auto v4 = std::get_if<Ipv4Bytes>(&ip)) return is_private_lan_ipv4(*v4);
  const auto& v6 = std::get<Ipv6Bytes>(ip);
  Ipv6Bytes loopback{};
  loopback[15] = 1;
  if (v6 == loopback) return true;
  if ((v6[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (!is_usable_direct_ipv6(v6)) return false;
  auto prefixes = local_ipv6_lan_prefixes();
  for (auto p : prefixes)
    if (p == high64(v6)) return true;
  return false;
}

bool is_public_unicast_ipv4(const Ipv4Bytes& ip) {
  if (ip == Ipv4Bytes{0, 0, 0, 0} || is_broadcast(ip)) return false;
  return !(is_local_range_v4(ip) || in_ipv4_net(ip, 100, 64, 0, 0, 10) || in_ipv4_net(ip, 198, 18, 0, 0, 15) ||
           in_ipv4_net(ip, 224, 0, 0, 0, 4));
}

bool is_non_global_relay_ip(const IpBytes& ip) {
  if (auto v4 = std::get_if<Ipv4Bytes>(&ip)) return non_global_v4(*v4);
  const auto& v6 = std::get<Ipv6Bytes>(ip);
  bool zero96 = true;
  for (int i = 0; i < 12; ++i) zero96 = zero96 && v6[i] == 0;
  if (zero96) return true;
  bool mapped = v6[10] == 0xff && v6[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && v6[i] == 0;
  if (mapped) return non_global_v4(Ipv4Bytes{v6[12], v6[13], v6[14], v6[15]});
  if ((v6[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return v6[0] == 0xff;                                      // ff00::/8
}

bool is_usable_direct_ipv6(const Ipv6Bytes& ip) {
  bool global = (ip[0] & 0xe0) == 0x20;  // 2000::/3
  bool ula = ip[0] == 0xfd;              // fd00::/8
  if (!global && !ula) return false;
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x00 && ip[3] == 0x00) return false;  // 2001::/32
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;  // 2001:db8::/32
  if (ip[0] == 0x20 && ip[1] == 0x02) return false;                                    // 2002::/16
  if (ip[0] == 0xfd && ip[1] == 0xfe && ip[2] == 0xdc && ip[3] == 0xba) return false;  // fdfe:dcba::/32
  return true;
}

}  // namespace wevi_zivara::ws
