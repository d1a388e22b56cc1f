#pragma once
// Relay-attached host sessions: the host dials out to the relay's WebSocket
// address for a controller and runs the same session loop over it. The relay
// pairs the connection with the controller's; encryption and authentication
// run end to end.
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "zivara/rt/clock.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/ws/client.hpp"

namespace wevi_zivara::server {

inline constexpr std::chrono::seconds kRelayDialLimit{20};

struct RelaySessionOptions {
  bool self_hosted_relay = false;
  const rt::Clock* clock = &rt::system_clock();
  // The surroundings of the session's own UDP multiplexer at the relay
  // (opened when the network profile enables relay UDP, stopped when the
  // session ends); empty: the process's.
  std::optional<udp_fast::MuxEnv> udp_env;
  // The surroundings of the dial to the relay; empty: the process's.
  std::optional<ws::ClientEnv> dial_env;
  // Once true, the session ends (whether a controller came or not), as a
  // listener's sessions end with the listener.
  std::optional<rt::WatchReceiver<bool>> stop_signal;
};

// Completes when the relay session ends. `paired_notify` is sent once when
// the first bytes arrive from the relay (a controller is there) and dropped
// unsent otherwise. Errors: "failed to dial relay tunnel: <reason>",
// "relay WRP session ended: <reason>".
// Start it on a strand or a single-threaded executor: awaited from a bare
// multi-threaded pool, the session's tasks have been seen to crash.
asio::awaitable<std::expected<void, std::string>> connect_host_to_relay_ws_with_paired_notify(
    std::string relay_url, HostBackendHandle backend, std::optional<rt::WatchSender<bool>> paired_notify,
    RelaySessionOptions options = {});

}  // namespace wevi_zivara::server
