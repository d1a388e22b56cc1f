#pragma once
// The process's UDP verdict and public address.
//
// `Preflight` holds the caches of one process: the preflight report (used
// for 90 s), the STUN result (an address reused for 45 s and offered by
// `cached_stun_public_ipv4` for 180 s; a failed probe blocks new ones for
// 6 s), the STUN name cache and the shared in-flight probe. The free
// functions below act on the process's one instance; tests make their own
// with their own clock, profile, resolver and self-test.
//
// Locks are held only to copy a value in or out, never across a socket
// call, a lookup or a wait, never two at once. A poisoned cache reads as a
// miss and skips stores. All members are safe from any thread and task.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "proto/policy/net_profile.hpp"
#include "zivara/preflight/stun_client.hpp"
#include "zivara/preflight/udp_preflight.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::preflight {

struct PreflightEnv {
  const rt::Clock* clock = nullptr;
  // A fresh copy of the active network profile (STUN switch, servers, time-out).
  std::function<wevi_proto::policy::DynamicNetworkProfile()> profile;
  // The uncached preflight (blocking).
  std::function<UdpPreflightReport()> self_test;
  StunResolve resolve;

  // System clock, the process's active profile, the real self-test against
  // the production route targets and the system resolver.
  static PreflightEnv production();
};

class Preflight {
 public:
  explicit Preflight(PreflightEnv env);
  ~Preflight();
  Preflight(const Preflight&) = delete;
  Preflight& operator=(const Preflight&) = delete;

  // The cached report when younger than 90 whole seconds (or stored in the
  // future), else a fresh self-test, stored. Blocks the caller for the
  // self-test (about 40 ms at most); two callers that miss together both run it.
  UdpPreflightReport execute_udp_preflight();

  // Drops the preflight report, the STUN result, the STUN name cache and the
  // in-flight record. A probe still running is not stopped: it stores its
  // result and wakes its waiters; the next caller starts a new flight.
  void invalidate_udp_preflight_cache();

  // This host's public address as a STUN server saw it, shared between
  // concurrent callers. None when the profile switches STUN off or the
  // preflight is not Ok (no traffic then). The probe time-out is
  // max(t, 140 ms) and the wait t (no cap) or min(cap, max(t, 120 ms)), with
  // t = stun_timeout_ms clamped to 60..1500 ms. A zero cap means no cap.
  asio::awaitable<std::optional<asio::ip::udp::endpoint>> discover_stun_mapped_addr(Duration wait_cap);

  // The public mapping of the caller's own socket (one request per resolved
  // server, the wait clamped to 55..350 ms). Datagrams that are not an
  // accepted answer are consumed during the wait. A routable IPv4 answer is
  // stored as the STUN result. Neither reads the STUN result nor shares.
  asio::awaitable<std::optional<asio::ip::udp::endpoint>> discover_stun_on_udp_socket(asio::ip::udp::socket& socket,
                                                                                      Duration wait);

  // The stored result when it is an IPv4 address, younger than 180 whole
  // seconds, and routable on the internet.
  std::optional<asio::ip::address_v4> cached_stun_public_ipv4();

  // The shared probe: the stored result when fresh, else the in-flight
  // probe's result, else a new flight (a detached task on the caller's
  // executor that stores its result whether or not anyone still waits).
  // None when `wait` passes first.
  asio::awaitable<std::optional<asio::ip::udp::endpoint>> execute_stun_singleflight_with(
      Duration probe_timeout, Duration wait, std::vector<std::string> servers);

  // The STUN client bound to this instance's name cache.
  StunClientEnv stun_client_env();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's instance (created on first use, never destroyed).
Preflight& process_preflight();

// The process's instance: its UDP report, and the reset of its cache.
UdpPreflightReport execute_udp_preflight();
void invalidate_udp_preflight_cache();

// The waits of discover_stun_mapped_addr, as a pure rule.
struct StunTimes {
  Duration probe_timeout;
  Duration wait;
  bool operator==(const StunTimes&) const = default;
};
StunTimes stun_times(std::uint32_t stun_timeout_ms, Duration wait_cap);

}  // namespace wevi_zivara::preflight
