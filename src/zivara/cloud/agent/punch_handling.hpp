#pragma once
// A hosting device's answer to `punch_hole_offer`: a controller wants a
// direct path. At most 4 offers are taken per 10 s (more are logged and
// dropped); the controller's candidates are cleaned (punch_limits.hpp), the
// host's UDP multiplexer punches towards them when UDP works here, a TCP
// connect from the WRP listener's port goes to each qualifying one (the
// simultaneous open), and a hosting device answers with `punch_hole_ready`:
// its port-mapping addresses and, when UDP works, the multiplexer's WAN
// addresses found within 75 ms.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "proto/signal/messages.hpp"
#include "zivara/preflight/udp_preflight.hpp"
#include "zivara/rt/blocking.hpp"

namespace wevi_zivara::cloud {

struct AgentShared;
struct SessionState;
struct SignalWire;

inline constexpr std::chrono::milliseconds kPunchWanBound{75};
inline constexpr std::chrono::milliseconds kTcpPunchLimit{1150};

// The UDP side of the punch; production() is the process's preflight and
// host multiplexer.
struct PunchSources {
  // The (cached) UDP self-test; it may block, so it runs on `blocking`.
  std::function<preflight::UdpPreflightReport()> udp_preflight;
  rt::BlockingPool* blocking = nullptr;
  // Punch bursts from the host's UDP multiplexer; returns at once.
  std::function<void(const std::vector<std::string>&)> punch_towards;
  // One TCP punch (`tcp_punch` below).
  std::function<asio::awaitable<void>(asio::ip::tcp::endpoint, std::uint16_t)> tcp_punch;

  static PunchSources production();
};

// One TCP connect towards `to` from `local_port` (the WRP listener's, shared
// through port reuse), else from an unbound socket, bounded by 1.15 s; the
// connection, if any, is closed at once with nothing sent.
asio::awaitable<void> tcp_punch(asio::ip::tcp::endpoint to, std::uint16_t local_port);

// Handles one offer; TCP punches run as tasks on `tasks`.
asio::awaitable<void> handle_punch_hole_offer(const wevi_proto::cloud::signal::PunchHoleOffer& m, AgentShared& agent,
                                              SessionState& session, const SignalWire& wire,
                                              const asio::any_io_executor& tasks);

}  // namespace wevi_zivara::cloud
