#pragma once
// The controller's single-host probe: is this host (by host id) on the LAN
// right now, and at which session-server address?
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/discovery/lan_wire.hpp"

namespace wevi_zivara::discovery {

// A UDP socket bound to the physical interface on the peer's subnet (or, with
// no peer, on this machine's first LAN address's subnet), pinned with
// IP_UNICAST_IF; none when there is no such interface.
using PhysicalProbeBinder = std::function<std::optional<asio::ip::udp::socket>(
    asio::any_io_executor, std::optional<asio::ip::address_v4> peer)>;

struct ProbeNet {
  LanDiscoveryNet lan = LanDiscoveryNet::production();
  std::uint16_t port = kLanDiscoveryPort;  // probed with port + 1
  PhysicalProbeBinder physical;            // may be empty: no physical socket

  // This machine's interfaces pick the physical socket.
  static ProbeNet production();
};

// The reply window: the time-out clamped to 20..600 ms.
std::chrono::milliseconds probe_window(std::uint64_t timeout_ms);

// Probes loopback, each candidate ("a.b.c.d:port" texts; only private and
// loopback IPv4 ones, at the discovery ports, not their own), the /24
// directed broadcasts and the broadcast address, then waits for the beacon
// of `host_id` (both ids trimmed) with a session port. The answer is
// "address:wrp_port": the beacon's source, except that an answer over
// loopback names the first private candidate when there is one. None for a
// blank id, no socket, or no such beacon in time.
asio::awaitable<std::optional<std::string>> probe_lan_peer_instant(std::string host_id,
                                                                   std::vector<std::string> candidates,
                                                                   std::uint64_t timeout_ms,
                                                                   ProbeNet net = ProbeNet::production());

// The session address for a beacon from `source` with session port `port`.
std::string lan_probe_result_addr(const asio::ip::udp::endpoint& source, std::uint16_t port,
                                  const std::optional<asio::ip::address_v4>& private_peer);

}  // namespace wevi_zivara::discovery
