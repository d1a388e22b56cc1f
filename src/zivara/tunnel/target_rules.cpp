#include "zivara/tunnel/target_rules.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::tunnel {
namespace {

std::uint16_t seg(const ws::Ipv6Bytes& ip, int i) { return static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]); }

bool segs_zero(const ws::Ipv6Bytes& ip, int from, int to) {
  for (int i = from; i < to; ++i)
    if (seg(ip, i) != 0) return false;
  return true;
}

ws::Ipv4Bytes last4(const ws::Ipv6Bytes& ip) { return {ip[12], ip[13], ip[14], ip[15]}; }

bool is_v4_mapped(const ws::Ipv6Bytes& ip) { return segs_zero(ip, 0, 5) && seg(ip, 5) == 0xffff; }

bool is_loopback_v6(const ws::Ipv6Bytes& ip) { return segs_zero(ip, 0, 7) && seg(ip, 7) == 1; }

}  // namespace

std::string ip_text(const ws::IpBytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<ws::Ipv4Bytes>(&ip)) {
    ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, std::get<ws::Ipv6Bytes>(ip).data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<ws::Ipv4Bytes> extract_embedded_ipv4_from_ipv6(const ws::Ipv6Bytes& ip) {
  if (is_v4_mapped(ip)) return last4(ip);
  if (seg(ip, 0) == 0x0064 && seg(ip, 1) == 0xff9b && segs_zero(ip, 2, 6)) return last4(ip);
  if (segs_zero(ip, 0, 4) && seg(ip, 4) == 0xffff && seg(ip, 5) == 0) return last4(ip);
  if (seg(ip, 0) == 0x0064 && seg(ip, 1) == 0xff9b && seg(ip, 2) == 0x0001) return last4(ip);
  if (seg(ip, 0) == 0x2002) return ws::Ipv4Bytes{ip[2], ip[3], ip[4], ip[5]};
  if (segs_zero(ip, 0, 6) && !segs_zero(ip, 0, 8) && !is_loopback_v6(ip)) return last4(ip);
  return std::nullopt;
}

std::optional<std::string> validate_ipv4_ssrf_and_scope(const ws::Ipv4Bytes& ip, std::string_view scope) {
  const std::string t = ip_text(ip);
  const auto in = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
    return ws::in_ipv4_net(ip, a, b, c, d, prefix);
  };
  if (ip[0] == 0) return fmt::format("unspecified address {} is blocked", t);
  if (ip == ws::Ipv4Bytes{255, 255, 255, 255}) return fmt::format("broadcast address {} is blocked", t);
  if (ip[0] >= 224 && ip[0] <= 239) return fmt::format("multicast address {} is blocked", t);
  if (in(169, 254, 0, 0, 16))
    return fmt::format("link-local / cloud metadata SSRF target {} (169.254.0.0/16) is blocked", t);
  if (ip == ws::Ipv4Bytes{100, 100, 100, 200})
    return std::string("Alibaba Cloud metadata SSRF target 100.100.100.200 is blocked");
  if (in(192, 0, 0, 0, 24))
    return fmt::format("IETF / Oracle Cloud metadata SSRF target {} (192.0.0.0/24) is blocked", t);
  if (in(192, 0, 2, 0, 24) || in(198, 18, 0, 0, 15) || in(198, 51, 100, 0, 24) || in(203, 0, 113, 0, 24))
    return fmt::format("documentation / benchmarking bogon {} is blocked", t);
  if (scope == "loopback_only" && ip[0] != 127)
    return fmt::format("host tcp_tunnel_scope=loopback_only blocks non-loopback target {}", t);
  return std::nullopt;
}

std::optional<std::string> validate_tcp_tunnel_target_ip(const ws::IpBytes& ip, std::string_view scope_text) {
  const std::string_view scope = wevi_proto::unicode::trim_white_space(scope_text);
  if (scope != "loopback_only" && scope != "routable")
    return std::string("TCP port forwarding is disabled by host policy");
  if (const auto* v4 = std::get_if<ws::Ipv4Bytes>(&ip)) return validate_ipv4_ssrf_and_scope(*v4, scope);
  const auto& v6 = std::get<ws::Ipv6Bytes>(ip);
  if (is_v4_mapped(v6)) return validate_ipv4_ssrf_and_scope(last4(v6), scope);
  const std::string t = ip_text(ip);
  if (segs_zero(v6, 0, 8)) return std::string("unspecified IPv6 address :: is blocked");
  if (seg(v6, 0) >= 0xff00) return fmt::format("multicast IPv6 address {} is blocked", t);
  if ((seg(v6, 0) & 0xffc0) == 0xfe80) return fmt::format("link-local IPv6 SSRF target {} (fe80::/10) is blocked", t);
  if (seg(v6, 0) == 0x2001 && seg(v6, 1) == 0x0db8)
    return fmt::format("documentation IPv6 bogon {} (2001:db8::/32) is blocked", t);
  if (v6 == ws::Ipv6Bytes{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54})
    return std::string("AWS IPv6 metadata SSRF target fd00:ec2::254 is blocked");
  if (const auto embedded = extract_embedded_ipv4_from_ipv6(v6))
    if (auto refused = validate_ipv4_ssrf_and_scope(*embedded, scope)) return refused;
  if (scope == "loopback_only" && !is_loopback_v6(v6))
    return fmt::format("host tcp_tunnel_scope=loopback_only blocks non-loopback target {}", t);
  return std::nullopt;
}

}  // namespace wevi_zivara::tunnel
