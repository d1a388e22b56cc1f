#pragma once
// One live signaling connection of the mesh agent: the session loop that
// takes the cloud's frames, answers pings, runs broker commands, sends a
// ping and a heartbeat every 10 s and ends a connection silent for more
// than 65 s. One message is at most 8 MiB ("signal message too large").
//
// All of it runs in the agent's one task; a reader task beside it makes one
// read of up to 8192 bytes at a time and waits until the loop took them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/cloud/mesh_registration.hpp"
#include "zivara/cloud/agent/agent_config.hpp"
#include "zivara/cloud/agent/host_signal_state.hpp"
#include "zivara/cloud/agent/mesh_handle.hpp"
#include "zivara/cloud/agent/signal_broker.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::chrono::seconds kHeartbeatEvery{10};
inline constexpr std::chrono::seconds kSilenceLimit{65};
inline constexpr std::chrono::milliseconds kQuickCloseLimit{120};
inline constexpr std::chrono::seconds kFinalCloseLimit{2};
inline constexpr std::size_t kSignalMessageLimit = 8u << 20;
inline constexpr std::size_t kSignalReadSize = 8192;

// What lives across connections.
struct AgentShared {
  const MeshAgentConfig& config;
  MeshCells cells;
  rt::WatchReceiver<bool> stop;
  rt::WatchReceiver<std::uint64_t> reconnect;
  bool reconnect_now = false;
  // When the last connection was lost: the pause runs from here.
  rt::MonoTime lost_at{};
  // Relay sessions outlive their connection, and so does what was served.
  ServedRelayOpens served_relay_opens{};

  const rt::Clock& clock() const { return *config.env.clock; }
  // Notes the time first, so that whoever sees `online` cleared knows the pause's start.
  void connection_lost() {
    lost_at = clock().now();
    cells.online->store(false);
  }
  // True once stop holds true or its sender is gone.
  bool stop_requested() { return !stop.sender_alive() || stop.borrow(); }
};

// What lives for one connection.
struct SessionState {
  SessionState(std::string base, wevi_proto::cloud::MeshDeviceRegistration reg, asio::any_io_executor ex,
               const rt::Clock& clock);
  std::string base_in_use;
  wevi_proto::cloud::MeshDeviceRegistration working;
  rt::QueueSender<SignalBrokerCmd> broker_tx;
  rt::QueueReceiver<SignalBrokerCmd> broker_rx;
  PendingPunchTable pending;
  HostSignalLimits host_limits;

 private:
  using BrokerChannel = std::pair<rt::QueueSender<SignalBrokerCmd>, rt::QueueReceiver<SignalBrokerCmd>>;
  SessionState(std::string base, wevi_proto::cloud::MeshDeviceRegistration reg, BrokerChannel channel,
               const rt::Clock& clock);
};

// Returns once the signal changed or its sender is gone; a receiver used
// only to be woken (the value is read through another one).
template <class T>
asio::awaitable<void> wake_on_change(rt::WatchReceiver<T>& rx) {
  (void)co_await rx.changed();
}

enum class SessionEnd { pause, reconnect_now, stopped };

// Runs the connection until it ends. `leftover` are bytes that came behind
// the upgrade answer. The stream is shut down before this returns.
asio::awaitable<SessionEnd> run_signal_session(AgentShared& agent, SessionState& session,
                                               std::shared_ptr<ws::WsStream> stream,
                                               std::vector<std::uint8_t> leftover);

}  // namespace wevi_zivara::cloud
