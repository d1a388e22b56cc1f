#pragma once
// The UDP preflight: can this machine use UDP at all, and towards which
// peers? A loopback self-test with one 4-byte datagram ("WVPF"), then one
// route look-up per address family (a connected UDP socket sends nothing; the
// system only picks a route and a source address).
#include <cstdint>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/rt/clock.hpp"

namespace wevi_zivara::preflight {

enum class UdpPreflightStatus : std::uint8_t {
  Ok = 0,       // self-test passed, at least one family has a route
  NoRoute = 1,  // self-test passed, no family has a route
  Blocked = 2,  // self-test failed; route flags false, routes not probed
};

struct UdpPreflightReport {
  std::uint32_t elapsed_us = 0;  // saturating; 0 when the clock ran backwards
  UdpPreflightStatus status = UdpPreflightStatus::Blocked;
  bool ipv4_route = false;
  bool ipv6_route = false;

  // Ok: every peer. Blocked: none. NoRoute: IPv4 loopback (127/8) and
  // private LAN IPv4 (10/8, 172.16/12, 192.168/16, 169.254/16), IPv6 ::1.
  bool allows_peer(const asio::ip::address& peer) const;
  bool operator==(const UdpPreflightReport&) const = default;
};

// Where the route look-ups point (port 443). Nothing is ever sent there.
struct RouteProbeTargets {
  asio::ip::udp::endpoint ipv4;
  asio::ip::udp::endpoint ipv6;
  // The anycast addresses of a well-known public DNS resolver.
  static RouteProbeTargets production();
};

// Blocking: up to two 20 ms socket time-outs plus two route look-ups.
UdpPreflightReport run_udp_preflight_uncached(const RouteProbeTargets& targets = RouteProbeTargets::production(),
                                              const rt::Clock& clock = rt::system_clock());

}  // namespace wevi_zivara::preflight
