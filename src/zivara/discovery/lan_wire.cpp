#include "zivara/discovery/lan_wire.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "proto/json/record.hpp"
#include "proto/unicode/hidden_controls.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::discovery {

std::array<std::uint16_t, 2> lan_probe_ports(std::uint16_t port) {
  return {port, port == 65535 ? port : static_cast<std::uint16_t>(port + 1)};
}

bool is_lan_probe(std::span<const std::uint8_t> d) {
  return d.size() >= kLanProbe.size() &&
         std::equal(kLanProbe.begin(), kLanProbe.end(), d.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::optional<std::string> serialize_beacon(const wevi_proto::LanDiscoveryBeacon& beacon) {
  try {
    return wevi_proto::json::write_text(beacon);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<wevi_proto::LanDiscoveryBeacon> parse_beacon(std::span<const std::uint8_t> d) {
  auto r = wevi_proto::json::read_text<wevi_proto::LanDiscoveryBeacon>(
      std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  if (!r) return std::nullopt;
  // The texts another machine chose are shown in scan lists and printed by the
  // command line: nothing in them may reorder or hide what is shown after them.
  r->host_name = wevi_proto::unicode::without_hidden_controls(r->host_name);
  r->platform = wevi_proto::unicode::without_hidden_controls(r->platform);
  return std::move(*r);
}

std::string socket_addr_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::vector<asio::ip::address_v4> directed_broadcasts(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address_v4> out;
  for (const auto& t : texts) {
    auto colon = t.rfind(':');
    if (colon == std::string::npos) continue;
    auto ip = ws::parse_ipv4(std::string_view(t).substr(0, colon));
    if (!ip) continue;
    out.push_back(asio::ip::address_v4({(*ip)[0], (*ip)[1], (*ip)[2], 255}));
  }
  return out;
}

LanDiscoveryNet LanDiscoveryNet::production() {
  LanDiscoveryNet net;
  net.local_lan_ips = [](std::uint16_t port) { return ifaces::detect_local_lan_ips(port); };
  return net;
}

}  // namespace wevi_zivara::discovery
