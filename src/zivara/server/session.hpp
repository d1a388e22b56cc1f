#pragma once
// `serve_wrp_ws_stream`: the session loop of one controller connection,
// direct or through a relay. It owns the read side and the session record,
// answers the key exchange, opens sealed records, hands requests to the
// dispatcher and queues replies for the media sender (written from the pass
// itself while the sender waits idle).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "proto/cloud/relay_session.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/io_error.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/server/guard.hpp"
#include "zivara/server/limits.hpp"
#include "zivara/server/sender.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_zivara::udp_fast {
class HostUdpMux;
}

namespace wevi_zivara::server {

inline constexpr std::chrono::seconds kPreAuthLimit{8};
inline constexpr std::chrono::seconds kPreAuthLimitWithCredentials{36};
inline constexpr std::chrono::seconds kUnpairedRelayIdleLimit{120};
// A controller that has sent no request (its hello) this long after the
// upgrade of a direct connection is not coming, whether or not it began its
// key exchange: the session ends, whatever credentials the host has.
inline constexpr std::chrono::seconds kSilentAfterUpgradeLimit{8};

struct SessionInputs {
  HostBackendHandle backend;
  std::shared_ptr<AuthBruteForceGuard> guard;
  std::shared_ptr<PreAuthLimits> limits;
  const rt::Clock* clock = &rt::system_clock();
  std::chrono::nanoseconds write_stall_limit = kWriteStallLimit;
  std::vector<std::uint8_t> initial_bytes;
  std::optional<asio::ip::tcp::endpoint> peer;
  bool link_lan = false;
  bool link_relayed = false;
  bool self_hosted_relay = false;
  std::optional<rt::WatchReceiver<bool>> stop_signal;
  // Sent once when the first bytes arrive; dropped unsent otherwise.
  std::optional<rt::WatchSender<bool>> paired_notify;
  std::optional<std::string> relay_url;
  std::optional<wevi_proto::cloud::RelayTransportCapabilities> relay_caps;
  // The UDP fast path's multiplexer (the listener's, or the relay session's
  // own); the session registers with it at authentication when the network
  // profile allows UDP for its link.
  std::shared_ptr<udp_fast::HostUdpMux> udp_mux;
  // The controller's UDP address when it is known before its first datagram
  // (the session runs over a reliable UDP stream on the same socket).
  std::optional<asio::ip::udp::endpoint> udp_peer;
  // The connection's place among the host's unauthenticated sessions; given
  // back at authentication. Until then it may be given up to a newcomer
  // (limits.hpp), which ends the session.
  LimitSlot pre_auth_slot;
};

// Process-wide: "wrps_1", "wrps_2", ...
std::string next_wrp_session_id();

// Completes when the session ends: in order, or with the framing error of the
// WebSocket parser.
asio::awaitable<rt::IoResult<void>> serve_wrp_ws_stream(ws::WsStream stream, SessionInputs inputs);

}  // namespace wevi_zivara::server
