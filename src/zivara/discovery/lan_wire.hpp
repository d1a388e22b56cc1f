#pragma once
// What travels on the discovery port, and where it goes.
//
// Probe (controller to host): exactly the 23 ASCII bytes
// "WEVI_ZIVARA_DISCOVER_V1", no terminator. Beacon (host to controller, and
// host to broadcast): the compact JSON of `LanDiscoveryBeacon`, nothing else.
// A responder that cannot bind the port sits on the next one, so
// controllers probe both.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "proto/target/beacon.hpp"

namespace wevi_zivara::discovery {

inline constexpr std::uint16_t kLanDiscoveryPort = 17588;
inline constexpr std::string_view kLanProbe = "WEVI_ZIVARA_DISCOVER_V1";

// [port, port + 1] (65535 stays 65535).
std::array<std::uint16_t, 2> lan_probe_ports(std::uint16_t port);

// At least 23 bytes, the first 23 equal to the probe.
bool is_lan_probe(std::span<const std::uint8_t> datagram);

// Compact JSON; none when the record cannot be written.
std::optional<std::string> serialize_beacon(const wevi_proto::LanDiscoveryBeacon& beacon);
// A received beacon, its host name and platform without hidden controls
// (bidirectional overrides, isolates, control characters).
std::optional<wevi_proto::LanDiscoveryBeacon> parse_beacon(std::span<const std::uint8_t> datagram);

// "192.168.1.20:17588", "[fd00::5]:17589".
std::string socket_addr_text(const asio::ip::udp::endpoint& ep);

// The /24 directed broadcast of each IPv4 text ("a.b.c.d:port", split at the
// last ':'), in order: a.b.c.255. Other texts are skipped.
std::vector<asio::ip::address_v4> directed_broadcasts(const std::vector<std::string>& local_addr_texts);

// Where a controller's probes go besides the directed broadcasts.
struct LanDiscoveryNet {
  // This machine's addresses as "{}:{}" / "[{}]:{}" texts with the given port.
  std::function<std::vector<std::string>(std::uint16_t)> local_lan_ips;
  asio::ip::address_v4 loopback = asio::ip::address_v4::loopback();
  asio::ip::address_v4 broadcast = asio::ip::address_v4::broadcast();

  // This machine's ranked addresses, 127.0.0.1 and 255.255.255.255.
  static LanDiscoveryNet production();
};

}  // namespace wevi_zivara::discovery
