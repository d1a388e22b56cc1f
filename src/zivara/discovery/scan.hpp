#pragma once
// The controller's LAN scan: probes every local network at once and collects
// the hosts that answer within a short window.
#include <chrono>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/discovery/lan_wire.hpp"
#include "zivara/discovery/peer.hpp"

namespace wevi_zivara::discovery {

// More distinct hosts than this in one scan are ignored (a bound on what a
// flood of forged beacons can make the scan hold).
inline constexpr std::size_t kMaxScanHosts = 1024;

// The receive window: the time-out clamped to 80..3000 ms.
std::chrono::milliseconds scan_window(std::uint64_t timeout_ms);

// Probes, for the port and port + 1 in turn, the loopback address, the
// broadcast address and the /24 directed broadcast of each local IPv4
// address, then reads beacons until the window closes or 120 ms after the
// first beacon. One entry per host id: the first answer stays, except that
// an answer over loopback gives way to a later one from the LAN. Sorted by
// host name (bytewise, stable). Port 0 means 17588. Never fails: a socket
// that cannot be bound gives an empty list.
asio::awaitable<std::vector<DiscoveredPeer>> scan_lan_peers(std::uint64_t timeout_ms, std::uint16_t port,
                                                            LanDiscoveryNet net = LanDiscoveryNet::production());

}  // namespace wevi_zivara::discovery
