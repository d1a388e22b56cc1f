#include "zivara/portmap/gateways.hpp"

#include <algorithm>

#include "proto/unicode/hex_digit.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/endpoint.hpp"

namespace wevi_zivara::portmap {

namespace {

// A hexadecimal u32 with an optional leading '+'; leading zeros are fine.
std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = wevi_proto::unicode::hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void push_unique(std::vector<Ipv4>& list, const Ipv4& ip) {
  if (std::find(list.begin(), list.end(), ip) == list.end()) list.push_back(ip);
}

}  // namespace

std::vector<Ipv4> route_table_gateways(std::string_view table) {
  std::vector<Ipv4> out;
  while (!table.empty()) {
    auto nl = table.find('\n');
    auto line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
    auto cols = ws::split_unicode_whitespace(line);
    if (cols.size() < 3 || cols[1] != "00000000") continue;
    auto v = parse_hex_u32(cols[2]);
    if (!v) continue;
    // The kernel prints the address in host (little-endian) order.
    Ipv4 ip{static_cast<std::uint8_t>(*v), static_cast<std::uint8_t>(*v >> 8), static_cast<std::uint8_t>(*v >> 16),
            static_cast<std::uint8_t>(*v >> 24)};
    if (is_private_lan_v4(ip)) push_unique(out, ip);
  }
  return out;
}

GatewayPlan plan_gateways(std::string_view table, const std::vector<std::string>& local_ips) {
  GatewayPlan plan;
  plan.candidates = route_table_gateways(table);
  for (const auto& text : local_ips) {
    auto ep = parse_endpoint4(text);
    if (!ep || !is_private_lan_v4(ep->ip)) continue;
    if (!plan.local) plan.local = ep->ip;
    for (std::uint8_t last : {std::uint8_t{1}, std::uint8_t{254}}) {
      Ipv4 gw{ep->ip[0], ep->ip[1], ep->ip[2], last};
      if (gw != ep->ip) push_unique(plan.candidates, gw);
    }
  }
  return plan;
}

std::string read_route_table(const std::string& path) { return vault::read_whole_text(path).value_or(""); }

}  // namespace wevi_zivara::portmap
