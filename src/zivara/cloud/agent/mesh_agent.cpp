#include "zivara/cloud/agent/mesh_agent.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/policy/net_profile.hpp"
#include "proto/signal/envelope.hpp"
#include "zivara/cloud/agent/profile_sync.hpp"
#include "zivara/cloud/agent/signal_session.hpp"
#include "zivara/cloud/client/plain_http.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/server/sender.hpp"
#include "zivara/ws/frame.hpp"

namespace wevi_zivara::cloud {

namespace {

using Envelope = wevi_proto::cloud::SignalEnvelope;

bool starts_with_lower_case_insensitive(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string io_text(const rt::IoError& e) { return e.message.empty() ? rt::kind_name(e.kind) : e.message; }

// The primary first, then each fallback not yet listed.
std::vector<std::string> candidate_bases(const MeshAgentConfig& config) {
  auto resolved = config.env.resolve_bases(config.base);
  std::vector<std::string> out{std::move(resolved.primary)};
  for (auto& f : resolved.fallbacks)
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  return out;
}

// Waits `d` by the agent's clock.
asio::awaitable<void> clock_sleep(const MeshAgentEnv& env, std::chrono::steady_clock::duration d) {
  const auto until = env.clock->now() + d;
  for (auto now = env.clock->now(); now < until; now = env.clock->now())
    co_await rt::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, env.clock_poll));
}

class MeshAgent {
 public:
  MeshAgent(MeshAgentConfig config, MeshCells cells, rt::WatchReceiver<bool> stop,
            rt::WatchReceiver<std::uint64_t> reconnect)
      : config_(std::move(config)),
        shared_{config_, std::move(cells), std::move(stop), std::move(reconnect)},
        stop_wake_(shared_.stop),
        reconnect_wake_(shared_.reconnect) {}

  asio::awaitable<void> run() {
    while (!shared_.stop_requested()) {
      const bool ended = co_await connect_and_serve();
      if (ended || shared_.stop_requested()) break;
      if (std::exchange(shared_.reconnect_now, false)) continue;
      co_await pause();
    }
  }

 private:
  const MeshAgentEnv& env() const { return config_.env; }

  // One connection attempt and, once connected, its session. True when the
  // agent ends; false when it goes on (after a pause unless reconnect-now).
  asio::awaitable<bool> connect_and_serve() {
    const auto bases = candidate_bases(config_);
    std::string base = bases[attempts_ % bases.size()];
    (void)shared_.reconnect.borrow();
    shared_.reconnect_now = false;
    auto conn = co_await connect_signal_ws(base, env().ws_env());
    if (!conn) {
      ++attempts_;
      shared_.connection_lost();
      shared_.cells.set_last_error("signal connect failed: " + io_text(conn.error()));
      co_return false;
    }
    attempts_ = 0;
    spawn_authority_key_fetch_if_unknown(side_task_executor(co_await asio::this_coro::executor), base);
    auto stream = std::make_shared<ws::WsStream>(std::move(conn->first));
    auto working = config_.registration;
    if (config_.backend) {
      working.targets = config_.backend->list_targets();
      working.requires_pin = config_.backend->requires_pin();
    }
    if (working.wrp_port != 0) {
      auto addrs =
          co_await collect_host_signal_addrs(base, config_.registration.wan_addrs, working.wrp_port, env().addrs);
      working.lan_addrs = std::move(addrs.lan_addrs);
      working.wan_addrs = std::move(addrs.wan_addrs);
    }
    const std::string hello = Envelope(Envelope::RegisterDevice{config_.access_token, working}).serialize_json();
    auto written = co_await ws::write_ws_frame(
        *stream, ws::opcode::text, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), true);
    if (!written) {
      server::shutdown_stream(*stream);
      co_await clock_sleep(env(), kRegisterRetryWait);
      shared_.reconnect_now = true;  // straight back to connecting, without the pause
      co_return false;
    }
    SessionState session(std::move(base), std::move(working), co_await asio::this_coro::executor, *env().clock);
    const auto end = co_await run_signal_session(shared_, session, std::move(stream), std::move(conn->second));
    co_return end == SessionEnd::stopped;
  }

  // Until 1.2 s passed or either signal changed.
  asio::awaitable<void> pause() {
    using namespace wevi_zivara::rt::race_operators;
    const auto until = shared_.lost_at + kReconnectPause;
    for (auto now = env().clock->now(); now < until; now = env().clock->now()) {
      if (shared_.stop.has_changed() || shared_.reconnect.has_changed() || !shared_.stop.sender_alive()) co_return;
      const auto nap = std::min<std::chrono::steady_clock::duration>(until - now, env().clock_poll);
      co_await (wake_on_change(stop_wake_) || wake_on_change(reconnect_wake_) || rt::sleep_for(nap));
    }
  }

  MeshAgentConfig config_;
  AgentShared shared_;
  rt::WatchReceiver<bool> stop_wake_;
  rt::WatchReceiver<std::uint64_t> reconnect_wake_;
  std::uint64_t attempts_ = 0;
};

asio::awaitable<void> run_agent(std::shared_ptr<MeshAgent> agent) {
  // On a strand of its own: the reader task and the agent never run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, agent->run(), asio::use_awaitable);
}

}  // namespace

std::string http_base_to_ws_signal(std::string_view base) {
  const std::string rest = wevi_proto::policy::normalize_cloud_base_url(base);
  std::string_view r = rest;
  if (starts_with_lower_case_insensitive(r, "https://")) return "wss://" + std::string(r.substr(8)) + "/v1/signal";
  if (starts_with_lower_case_insensitive(r, "http://")) return "ws://" + std::string(r.substr(7)) + "/v1/signal";
  return "ws://" + rest + "/v1/signal";
}

asio::awaitable<rt::IoResult<std::pair<ws::WsStream, std::vector<std::uint8_t>>>> connect_signal_ws(
    std::string_view base, ws::ClientEnv env) {
  std::string url = http_base_to_ws_signal(base);
  if (auto refusal = plain_http_token_refusal(url)) co_return rt::io_fail(rt::IoErrorKind::permission_denied, *refusal);
  co_return co_await ws::client_ws_connect(std::move(url), "/v1/signal", std::move(env));
}

CloudMeshHandle spawn_cloud_mesh_agent(std::string base, std::string access_token,
                                       wevi_proto::cloud::MeshDeviceRegistration registration,
                                       std::shared_ptr<server::ZivaraHostBackend> backend, MeshAgentEnv env) {
  MeshCells cells;
  auto [stop_tx, stop_rx] = rt::make_watch(false);
  auto [reconnect_tx, reconnect_rx] = rt::make_watch<std::uint64_t>(0);
  auto agent = std::make_shared<MeshAgent>(MeshAgentConfig{std::move(base), std::move(access_token),
                                                           std::move(registration), std::move(backend), std::move(env)},
                                           cells, std::move(stop_rx), std::move(reconnect_rx));
  spawn_detached("wevi-cloud-signal", run_agent(std::move(agent)));
  return CloudMeshHandle(std::move(cells), std::move(stop_tx), std::move(reconnect_tx));
}

}  // namespace wevi_zivara::cloud
