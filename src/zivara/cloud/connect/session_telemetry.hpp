#pragma once
// Direct-path session telemetry: a controller that reached a mesh device
// over a direct path reports that session's life to the cloud's session log
// (POST "/v1/mesh/session-log"): "start", a "heartbeat" every 30 s while
// it lasts, and "end" once the client closes or is gone. Relayed sessions
// are not reported. A failed request is dropped; nothing is logged (the
// access token least of all) and nothing is retried.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proto/cloud/relay_session.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::cloud {

inline constexpr auto kP2pHeartbeatPeriod = std::chrono::seconds(30);

struct P2pTelemetryEnv {
  const rt::Clock* clock = &rt::system_clock();
  // The longest real wait between two readings of the clock, so that a
  // clock moved by other means than time is noticed.
  std::chrono::milliseconds clock_poll{kP2pHeartbeatPeriod};
};

// "lan", "sdwan", "ipv6" or "wan_p2p" for the endpoint text of a direct
// connection ("a.b.c.d:port", "[v6]:port", either optionally after "udp://").
std::string_view classify_p2p_peer_kind(std::string_view endpoint);

// Starts the session's telemetry task on the current runtime when the path
// is direct and a cloud client and a non-blank token are given; returns at
// once. The task keeps no share of the client: its closed signal alone.
void maybe_spawn_p2p_session_telemetry(std::shared_ptr<const CloudClient> cloud,
                                       std::optional<std::string> access_token, std::string controller_device_id,
                                       std::string controller_device_name, std::string controller_os,
                                       std::string target_device_id,
                                       const std::shared_ptr<client::WrpZivaraClient>& client,
                                       wevi_proto::cloud::TransportPathKind path_kind, P2pTelemetryEnv env = {});

}  // namespace wevi_zivara::cloud
