#include "zivara/cloud/relay/relay_warmup.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/policy/net_profile.hpp"
#include "zivara/cloud/relay/probe_gate.hpp"
#include "zivara/cloud/relay/relay_rtt_probe.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/task_set.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::cloud {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using wevi_proto::policy::normalize_cloud_base_url;

// The bases whose warm-up of one kind is running.
class Flights {
 public:
  explicit Flights(const char* name) : bases_(name) {}
  bool begin(const std::string& base) {
    auto r = bases_.with([&](std::set<std::string>& s) { return s.insert(base).second; });
    return r && *r;
  }
  void end(const std::string& base) {
    (void)bases_.with([&](std::set<std::string>& s) { s.erase(base); });
  }

 private:
  rt::Guarded<std::set<std::string>> bases_;
};

Flights& rtt_flights() {
  static auto* f = new Flights("RELAY_RTT_WARMUPS");
  return *f;
}

Flights& nearest_flights() {
  static auto* f = new Flights("NEAREST_RELAY_WARMUPS");
  return *f;
}

// Ends the flight when the job ends, or when it is dropped unrun.
class Flight {
 public:
  Flight(Flights& flights, std::string base) : flights_(&flights), base_(std::move(base)) {}
  Flight(Flight&& o) noexcept : flights_(std::exchange(o.flights_, nullptr)), base_(std::move(o.base_)) {}
  Flight(const Flight&) = delete;
  ~Flight() {
    if (flights_) flights_->end(base_);
  }

 private:
  Flights* flights_;
  std::string base_;
};

asio::awaitable<void> rtt_warmup_job(CloudClient client, std::string token, RelayMeasureEnv env, Flight) {
  (void)co_await probe_official_relay_rtts(client, std::move(token), std::move(env));
}

using NodeRtt = std::pair<OfficialRelayNodeCert, std::uint32_t>;

// Per-node task of the nearest-relay warm-up.
asio::awaitable<std::optional<NodeRtt>> probe_cert(std::shared_ptr<ProbeGate> gate, OfficialRelayNodeCert cert,
                                                   HttpClient http, const rt::Clock* clock) {
  auto slot = co_await gate->acquire();
  if (!slot) co_return std::nullopt;
  auto rtt = co_await measure_relay_rtt_ms(cert.ws_url, std::move(http), *clock);
  if (!rtt) co_return std::nullopt;
  co_return NodeRtt{std::move(cert), *rtt};
}

// Runs on a strand, which the task set needs.
asio::awaitable<std::optional<NodeRtt>> nearest_of(std::vector<OfficialRelayNodeCert> nodes, RelayMeasureEnv env) {
  auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<ProbeGate>(ex, env.max_parallel_probes);
  rt::TaskSet<std::optional<NodeRtt>> set(ex);
  const HttpClient http = env.probe_http();
  for (auto& n : nodes) set.spawn(probe_cert(gate, std::move(n), http, &env.clock()));
  const auto deadline = Steady::now() + 500ms;
  std::optional<NodeRtt> best;
  for (;;) {
    const auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) break;
    auto outcome = co_await rt::with_timeout(set.next(), left);
    if (!outcome || !*outcome) break;  // the deadline, or no task left
    if (!**outcome || !***outcome) continue;
    NodeRtt& got = ****outcome;
    if (!best || got.second < best->second) best = std::move(got);
  }
  set.abort_all();
  co_return best;
}

}  // namespace

std::vector<RelayNodeRttProbe> peek_or_warm_official_relay_rtts(const CloudClient& client,
                                                                std::string_view access_token, RelayMeasureEnv env) {
  if (auto table = env.table->fresh(client.base_url(), 180s, env.clock().now())) return std::move(*table);
  if (rtt_flights().begin(client.base_url())) {
    Flight flight(rtt_flights(), client.base_url());
    spawn_detached("wevi-relay-rtt-warm",
                   rtt_warmup_job(client.clone(), std::string(access_token), std::move(env), std::move(flight)));
  }
  return {};
}

asio::awaitable<void> warmup_nearest_official_relay_nodes(std::string base, std::vector<OfficialRelayNodeCert> nodes,
                                                          RelayMeasureEnv env) {
  std::string key = normalize_cloud_base_url(base);
  if (nodes.empty()) {
    env.empty->mark(std::move(key), env.clock().now());
    co_return;
  }
  if (env.nearest->fresh(key, 90s, env.clock().now())) co_return;
  if (!nearest_flights().begin(key)) co_return;
  Flight flight(nearest_flights(), key);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = nearest_of(std::move(nodes), env);
  auto best = co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
  if (best) env.nearest->store({std::move(key), std::move(best->first), best->second, env.clock().now()});
}

void cache_standby_official_relay_candidates(std::string_view base, std::vector<OfficialRelayNodeCert> nodes,
                                             RelayMeasureEnv env) {
  // A ticket's standby list is the cloud's word alone: only nodes whose
  // certificate holds are probed, none while no authority key is known.
  const auto key = trusted_relay_authority_key(*env.certs.certs, env.certs.key_pin);
  if (!key) return;
  nodes = wevi_proto::cloud::retain_verified_official_relay_certs(std::move(nodes), *key, env.clock().unix_millis());
  if (nodes.empty()) return;
  spawn_detached("wevi-standby-relay-warm",
                 warmup_nearest_official_relay_nodes(normalize_cloud_base_url(base), std::move(nodes), std::move(env)));
}

}  // namespace wevi_zivara::cloud
