#pragma once
// The hole-punch step of the direct stage: waits for a running refresh of
// the network profile (bounded), learns this controller's public UDP
// mapping by STUN on its own punch socket (the profile's servers), exchanges addresses with the
// host through the cloud, sends one punch datagram from that socket to each
// of the host's IPv4 "udp://" addresses, and stashes the socket for the
// first of them, so that the reliable UDP stream's probe of that address
// leaves from the port whose mapping was just opened.
//
// The step never fails: every problem shrinks what is advertised or what is
// returned. Dropping it closes its sockets; a stashed socket stays stashed.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/connect/punch_env.hpp"

namespace wevi_zivara::cloud {

inline constexpr auto kPunchStunCap = std::chrono::milliseconds(110);
// The longest the step waits for a network profile refresh that a front end
// started and that is still running.
inline constexpr auto kPunchProfileWait = std::chrono::milliseconds(1000);
inline constexpr auto kPunchExchangeTimeout = std::chrono::milliseconds(850);

struct HolePunchInputs {
  std::optional<CloudClient> cloud;         // the race's cloud client
  std::optional<std::string> access_token;  // blank counts as absent
  std::string controller_device_id;
  std::string target_device_id;
  std::chrono::milliseconds stun_timeout{140};  // the profile's stun_timeout_ms
  bool advertise_ipv6_lan = true;               // the profile's enable_ipv6_direct
};

struct HolePunchResult {
  std::vector<std::string> host_addrs;  // exactly as the exchange gave them (possibly empty)
  // The one of them a punched socket was stashed for: a probe of it made
  // before the punch left from another port, so it is worth one more.
  std::optional<std::string> stashed_for;
};

asio::awaitable<HolePunchResult> run_hole_punch_step(HolePunchInputs inputs, PunchEnv env = {});

// "WV", type 0x15, 0x00, the 64-bit nonce (little-endian), eight zero bytes.
std::array<std::uint8_t, 20> build_punch_datagram(std::uint64_t nonce);

// The punch target a host address names: a "udp://" text whose rest is an
// IPv4 socket address with a port other than 0.
std::optional<asio::ip::udp::endpoint> punch_target(std::string_view host_addr);

// The punch targets among the host's addresses, in order.
std::vector<asio::ip::udp::endpoint> punch_targets(const std::vector<std::string>& host_addrs);

}  // namespace wevi_zivara::cloud
