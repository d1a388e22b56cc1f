/*
 * Sends discovery probes over one UDP socket, then gathers the beacons that come back until a
 * deadline passes. The probes all leave before the first read, so replies from every address share
 * one receive window. Each valid beacon is merged into a working list and can only bring the
 * deadline closer. The list becomes the result once reading ends.
 */
#include "zivara/discovery/scan.hpp"

#include <algorithm>
#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/discovery/lan_io.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::discovery {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAfterFirstBeacon = 120ms;

// Adds one reply under the scan's rule (the rule lives with the beacon).
void add_reply(std::vector<wevi_proto::LanScanReply>& entries, wevi_proto::LanScanReply reply) {
  // A known host passes even when the list is full, because merging does not add an entry for it
  // and its loopback address can still give way to a LAN one.
  const bool known = std::any_of(entries.begin(), entries.end(),
                                 [&](const auto& e) { return e.beacon.host_id == reply.beacon.host_id; });
  if (!known && entries.size() >= kMaxScanHosts) return;
  entries.push_back(std::move(reply));
  entries = wevi_proto::collect_lan_scan_replies(std::move(entries));
}

}  // namespace

std::chrono::milliseconds scan_window(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 80, 3000));
}

asio::awaitable<std::vector<DiscoveredPeer>> scan_lan_peers(std::uint64_t timeout_ms, std::uint16_t port,
                                                            LanDiscoveryNet net) {
  if (port == 0) port = kLanDiscoveryPort;
  std::vector<DiscoveredPeer> out;
  auto socket = bind_probe_socket(co_await asio::this_coro::executor);
  if (!socket) co_return out;

  for (std::uint16_t p : lan_probe_ports(port)) {
    co_await send_probe(*socket, udp::endpoint(net.loopback, p));
    co_await send_probe(*socket, udp::endpoint(net.broadcast, p));
    for (const auto& b : directed_broadcasts(net.local_lan_ips(p))) co_await send_probe(*socket, udp::endpoint(b, p));
  }

  // The window starts after the last probe is sent, so slow sends do not shorten the time for
  // replies.
  auto deadline = Clock::now() + scan_window(timeout_ms);
  std::vector<wevi_proto::LanScanReply> entries;
  std::array<std::uint8_t, kBeaconBuffer> buf;
  udp::endpoint from;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto got = co_await rt::with_timeout(receive_datagram(*socket, buf, from), left);
    if (!got) break;
    if (got->ec) continue;
    auto beacon = parse_beacon(std::span<const std::uint8_t>(buf.data(), got->n));
    if (!beacon) continue;
    add_reply(entries, {socket_addr_text(from), std::move(*beacon)});
    // Taking the minimum keeps later beacons from extending the scan. With a 1000 ms window, a
    // beacon at 200 ms moves the end to 320 ms, and another at 300 ms leaves it there.
    deadline = std::min(deadline, Clock::now() + kAfterFirstBeacon);
  }
  for (auto& e : entries) out.push_back(DiscoveredPeer{std::move(e.addr), std::move(e.beacon)});
  co_return out;
}

}  // namespace wevi_zivara::discovery
