#include "zivara/cloud/agent/signal_handling.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include <asio/this_coro.hpp>
#include "proto/diag/trace.hpp"

#include "proto/policy/net_profile.hpp"
#include "zivara/cloud/agent/host_signal_state.hpp"
#include "zivara/cloud/agent/profile_sync.hpp"
#include "zivara/cloud/agent/punch_handling.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/cloud/agent/relay_measure_hooks.hpp"
#include "zivara/cloud/agent/relay_open_handling.hpp"
#include "zivara/cloud/client/relay_certs.hpp"

namespace wevi_zivara::cloud {

namespace {

namespace sig = wevi_proto::cloud::signal;
using Envelope = wevi_proto::cloud::SignalEnvelope;

// The issue time of the last endpoint directive this process took: an
// older or equal one is a replay and is refused.
std::atomic<std::uint64_t> g_last_directive_issued_at{0};

void warn_rejected_directive(std::string_view primary) {
  wevi_proto::diag::trace_event(
      wevi_proto::diag::TraceLevel::Warn, "wevi_zivara::cloud",
      {{"message", "rejected CloudEndpointMigrated directive: failed offline Ed25519 root authority verification"},
       {"primary", primary}});
}

// Ends the agent at the cloud's word: the device is no longer signed in.
asio::awaitable<HandleOutcome> revoke(AgentShared& agent, const SignalWire& wire) {
  agent.cells.account_revoked->store(true);
  co_await wire.write_close(kFinalCloseLimit);
  co_return HandleOutcome::stop_agent;
}

void on_registered(const sig::Registered& m, AgentShared& agent, SessionState& session) {
  const auto& cells = agent.cells;
  const auto& env = agent.config.env;
  cells.online->store(true);
  const ProfileSlot slot{cells.profile, cells.profile_revision};
  if (take_registered_profile(slot, m.display_name, m.avatar))
    spawn_profile_refresher(CloudClient::create(session.base_in_use), agent.config.access_token, slot);
  if (m.network_profile) env.profiles->apply(*m.network_profile, true);
  if (!m.relay_nodes.empty())
    cache_official_relay_certs(session.base_in_use, std::nullopt, m.relay_nodes, *env.relay_certs, env.key_pin,
                               *env.clock);
  publish_signal_broker(session.base_in_use, agent.config.access_token, session.broker_tx);
  // Warms the relay round-trip table for this device's own connects; returns at once.
  warm_official_relay_rtts_hook(CloudClient::create(session.base_in_use), agent.config.access_token);
  cells.set_last_error(std::nullopt);
  cells.set_nodes(m.nodes);
}

asio::awaitable<void> on_endpoint_migrated(const sig::CloudEndpointMigrated& m, AgentShared& agent,
                                           SessionState& session, const SignalWire& wire) {
  const auto& d = m.directive;
  // A directive is taken once: one not newer than the last taken is a replay.
  if (d.issued_at_ms <= g_last_directive_issued_at.load()) {
    warn_rejected_directive(d.primary_cloud_base_url);
    co_return;
  }
  auto applied = agent.config.env.profiles->apply_directive(d, is_loopback_cloud_base(session.base_in_use));
  if (!applied) {
    warn_rejected_directive(d.primary_cloud_base_url);
    co_return;
  }
  std::uint64_t seen = g_last_directive_issued_at.load();
  while (seen < d.issued_at_ms && !g_last_directive_issued_at.compare_exchange_weak(seen, d.issued_at_ms)) {
  }
  const std::string next = wevi_proto::policy::normalize_cloud_base_url(d.primary_cloud_base_url);
  if (next.empty() || next == session.base_in_use) co_return;
  // The cloud ends the connection; the agent then comes back at once on the new base.
  agent.reconnect_now = true;
  co_await wire.write_close(kFinalCloseLimit);
}

}  // namespace

asio::awaitable<HandleOutcome> handle_signal_message(const Envelope& msg, AgentShared& agent, SessionState& session,
                                                     const SignalWire& wire) {
  const auto& cells = agent.cells;
  const auto& p = msg.payload();
  if (auto* m = std::get_if<sig::Registered>(&p)) {
    on_registered(*m, agent, session);
  } else if (std::holds_alternative<sig::HeartbeatAck>(p)) {
    cells.online->store(true);
  } else if (auto* m = std::get_if<sig::DirectorySnapshot>(&p)) {
    cells.set_nodes(m->nodes);
  } else if (auto* m = std::get_if<sig::RelayOpen>(&p)) {
    handle_relay_open(*m, agent, session, side_task_executor(co_await asio::this_coro::executor));
  } else if (auto* m = std::get_if<sig::PunchHoleOffer>(&p)) {
    co_await handle_punch_hole_offer(*m, agent, session, wire, side_task_executor(co_await asio::this_coro::executor));
  } else if (auto* m = std::get_if<sig::PunchHoleReady>(&p)) {
    session.pending.answer(m->session_id, m->host_addrs);
  } else if (auto* m = std::get_if<sig::ProfileUpdated>(&p)) {
    cells.store_profile({m->display_name, m->avatar});
  } else if (auto* m = std::get_if<sig::NetworkProfileUpdated>(&p)) {
    agent.config.env.profiles->apply(m->network_profile, true);
  } else if (auto* m = std::get_if<sig::CloudEndpointMigrated>(&p)) {
    co_await on_endpoint_migrated(*m, agent, session, wire);
  } else if (auto* m = std::get_if<sig::ZivaraAccountSignOut>(&p)) {
    if (m->target_device_id == agent.config.registration.device_id) co_return co_await revoke(agent, wire);
  } else if (auto* m = std::get_if<sig::Error>(&p)) {
    if (m->code == "target_offline") co_return HandleOutcome::go_on;
    cells.online->store(false);
    cells.set_last_error(m->code + ": " + m->message);
    if (m->code == "register_denied" || m->code == "unauthorized") co_return co_await revoke(agent, wire);
  }
  // Every other type (requests meant for the cloud, receipts) is dropped.
  co_return HandleOutcome::go_on;
}

}  // namespace wevi_zivara::cloud
