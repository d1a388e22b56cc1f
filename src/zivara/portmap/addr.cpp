#include "zivara/portmap/addr.hpp"

#include <charconv>

#include <fmt/format.h>

#include "zivara/ws/addr/interfaces.hpp"

namespace wevi_zivara::portmap {

using ws::in_ipv4_net;

bool is_routable_wan_ipv4(const Ipv4& ip) {
  if (ip == Ipv4{0, 0, 0, 0} || ip[0] >= 240) return false;  // 240/4 holds the broadcast address too
  return !(in_ipv4_net(ip, 10, 0, 0, 0, 8) || in_ipv4_net(ip, 127, 0, 0, 0, 8) || in_ipv4_net(ip, 172, 16, 0, 0, 12) ||
           in_ipv4_net(ip, 192, 168, 0, 0, 16) || in_ipv4_net(ip, 169, 254, 0, 0, 16) ||
           in_ipv4_net(ip, 100, 64, 0, 0, 10) || in_ipv4_net(ip, 198, 18, 0, 0, 15) ||
           in_ipv4_net(ip, 224, 0, 0, 0, 4));
}

bool is_private_lan_v4(const Ipv4& ip) {
  return in_ipv4_net(ip, 10, 0, 0, 0, 8) || in_ipv4_net(ip, 172, 16, 0, 0, 12) || in_ipv4_net(ip, 192, 168, 0, 0, 16);
}

std::optional<Endpoint4> parse_endpoint4(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ws::parse_ipv4(text.substr(0, colon));
  auto port_text = text.substr(colon + 1);
  if (!ip || port_text.empty() || port_text.size() > 5) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size()) return std::nullopt;
  return Endpoint4{*ip, port};
}

std::string format_endpoint4(const Endpoint4& ep) { return fmt::format("{}:{}", ws::format_ipv4(ep.ip), ep.port); }

}  // namespace wevi_zivara::portmap
