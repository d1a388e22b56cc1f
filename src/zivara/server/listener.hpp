#pragma once
// The host listener: binds the TCP port controllers reach this host on (and,
// on the IPv4 wildcard, an IPv6-only twin on the same port), starts router
// port mapping for it and runs the accept loop as the detached service
// "wevi-wrp-server" until the stop value turns true (or its sender is gone).
//
// The UDP fast path's multiplexer is bound on the same address and port (a
// free port when that one is taken; none when UDP cannot be bound); its
// reliable UDP streams are accepted like TCP connections. It stops, and its
// sockets close, when the listener stops.
//
// Each connection needs one of 8 upgrade permits, a per-address upgrade
// place and a place among the host's unauthenticated sessions; without them
// it is closed at once, as is one from an address serving a penalty for
// places it had to give up (limits.hpp). A TCP connection takes its places
// when its first bytes arrive (the silent connections of a controller's
// connect race take none); until its upgrade is over its permit may go to a
// connection from another network or address, which keeps each to its share
// (permits.hpp). The WebSocket upgrade has 3 s; then the session loop runs,
// which must see the controller's first request within 8 s of the upgrade.
// Until the session authenticates, its place among the unauthenticated ones
// may go to a connection from another address (limits.hpp).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zivara/rt/clock.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/server/sender.hpp"
#include "zivara/udp_fast/mux.hpp"

namespace wevi_zivara::server {

inline constexpr std::size_t kUpgradePermits = 8;
inline constexpr std::chrono::seconds kUpgradeLimit{3};

struct ListenerOptions {
  // Starts port mapping for a bound port; empty: the router port mapper.
  std::function<void(std::uint16_t, rt::WatchReceiver<bool>)> port_mapper;
  const rt::Clock* clock = &rt::system_clock();
  // A write to a controller that makes no progress for this long ends its
  // session (tests shorten it).
  std::chrono::nanoseconds write_stall_limit = kWriteStallLimit;
  // What the UDP multiplexer takes from its surroundings (its reliable-stream
  // hook is the listener's own); empty: the process's.
  std::optional<udp_fast::MuxEnv> udp_env;
};

// The bound port, or "failed to bind WRP server on <addr>: <reason>",
// "local_addr error: ...", "set_nonblocking error: ...".
std::expected<std::uint16_t, std::string> spawn_wrp_host_server(std::string_view addr, HostBackendHandle backend,
                                                                rt::WatchReceiver<bool> stop_signal,
                                                                ListenerOptions options = {});

}  // namespace wevi_zivara::server
