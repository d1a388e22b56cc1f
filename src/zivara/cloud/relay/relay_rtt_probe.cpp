#include "zivara/cloud/relay/relay_rtt_probe.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/cloud/relay/probe_gate.hpp"
#include "zivara/preflight/edge_echo.hpp"
#include "zivara/rt/task_set.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/addr/endpoint.hpp"

namespace wevi_zivara::cloud {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 450ms;
constexpr auto kCertMaxAge = 300s;
constexpr auto kFastCutoffMs = 55u;

std::uint32_t whole_ms_since(Steady::time_point start) {
  const auto now = Steady::now();
  if (now < start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return static_cast<std::uint32_t>(
      std::min<long long>(ms, static_cast<long long>(std::numeric_limits<std::uint32_t>::max())));
}

asio::awaitable<HttpResult> timed_get(const HttpClient& http, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  co_return co_await http.send(std::move(request));
}

// The rules that tell the background measurement from the fast ranking.
struct CollectRule {
  std::chrono::milliseconds udp_window;
  std::chrono::milliseconds collect_after_udp;
  bool cut_short;  // the fast ranking's early ends
};

// Per-node task: the node's HTTP round trip as a probe, once a slot is free. It
// yields once first, so that the UDP echoes (sent without a wait) leave ahead
// of the HTTP requests and are not queued behind them at the relays.
asio::awaitable<std::optional<RelayNodeRttProbe>> probe_node(std::shared_ptr<ProbeGate> gate, std::string node_id,
                                                             std::string ws_url, HttpClient http,
                                                             const rt::Clock* clock) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto slot = co_await gate->acquire();
  if (!slot) co_return std::nullopt;
  auto rtt = co_await measure_relay_rtt_ms(std::move(ws_url), std::move(http), *clock);
  if (!rtt) co_return std::nullopt;
  co_return RelayNodeRttProbe{std::move(node_id), *rtt};
}

void keep_smaller(std::vector<RelayNodeRttProbe>& merged, RelayNodeRttProbe p) {
  auto it =
      std::find_if(merged.begin(), merged.end(), [&](const RelayNodeRttProbe& m) { return m.node_id == p.node_id; });
  if (it == merged.end())
    merged.push_back(std::move(p));
  else
    it->rtt_ms = std::min(it->rtt_ms, p.rtt_ms);
}

std::size_t fast_count(const std::vector<RelayNodeRttProbe>& merged) {
  return static_cast<std::size_t>(std::count_if(merged.begin(), merged.end(),
                                                [](const RelayNodeRttProbe& p) { return p.rtt_ms <= kFastCutoffMs; }));
}

// Runs on a strand, which the task set needs.
asio::awaitable<std::vector<RelayNodeRttProbe>> measure_certs(std::vector<OfficialRelayNodeCert> certs,
                                                              CollectRule rule, RelayMeasureEnv env) {
  auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<ProbeGate>(ex, env.max_parallel_probes);
  rt::TaskSet<std::optional<RelayNodeRttProbe>> set(ex);
  const HttpClient http = env.probe_http();
  std::vector<std::string> urls;
  for (const auto& c : certs) {
    set.spawn(probe_node(gate, c.node_id, c.ws_url, http, &env.clock()));
    urls.push_back(c.ws_url);
  }

  auto udp = co_await preflight::probe_multi_edge_udp_and_nat(std::move(urls), rule.udp_window, *env.preflight);
  const auto udp_end = Steady::now();
  std::vector<RelayNodeRttProbe> merged;
  for (auto& [url, rtt] : udp) {
    auto c = std::find_if(certs.begin(), certs.end(), [&](const OfficialRelayNodeCert& x) { return x.ws_url == url; });
    if (c != certs.end()) merged.push_back({c->node_id, rtt});
  }

  const auto overall = udp_end + rule.collect_after_udp;
  std::optional<Steady::time_point> early;
  if (rule.cut_short && fast_count(merged) > 0) early = udp_end + 30ms;
  for (;;) {
    if (rule.cut_short && fast_count(merged) >= 2) break;
    const auto left = std::min(overall, early.value_or(overall)) - Steady::now();
    if (left <= Steady::duration::zero()) break;
    auto outcome = co_await rt::with_timeout(set.next(), left);
    if (!outcome || !*outcome) break;  // the deadline, or no task left
    if (!**outcome || !***outcome) continue;
    RelayNodeRttProbe p = std::move(****outcome);
    if (rule.cut_short && p.rtt_ms <= kFastCutoffMs && !early) early = Steady::now() + 35ms;
    keep_smaller(merged, std::move(p));
  }
  set.abort_all();
  std::stable_sort(merged.begin(), merged.end(),
                   [](const RelayNodeRttProbe& a, const RelayNodeRttProbe& b) { return a.rtt_ms < b.rtt_ms; });
  co_return merged;
}

asio::awaitable<std::vector<RelayNodeRttProbe>> measure_on_strand(std::vector<OfficialRelayNodeCert> certs,
                                                                  CollectRule rule, const RelayMeasureEnv& env) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = measure_certs(std::move(certs), rule, env);
  co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace

std::string relay_http_base(std::string_view ws_url) {
  std::string url(ws::trim_unicode_space(ws_url));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.starts_with("wss://")) return "https://" + url.substr(6);
  if (url.starts_with("ws://")) return "http://" + url.substr(5);
  return "http://" + url;
}

asio::awaitable<std::optional<std::uint32_t>> measure_relay_rtt_ms(std::string ws_url, HttpClient http,
                                                                   const rt::Clock& clock) {
  const std::string base = relay_http_base(ws_url);
  auto start = Steady::now();
  auto ping = co_await timed_get(http, base + "/v1/diag/ping?ts=" + std::to_string(clock.unix_millis()));
  if (ping && ping->status == 404) {
    start = Steady::now();
    auto health = co_await timed_get(http, base + "/healthz");
    if (health && health->success()) co_return whole_ms_since(start);
    co_return std::nullopt;
  }
  if (ping && ping->success()) co_return whole_ms_since(start);
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::uint32_t>> measure_relay_rtt_ms(std::string ws_url) {
  co_return co_await measure_relay_rtt_ms(std::move(ws_url), direct_http_client());
}

asio::awaitable<std::vector<RelayNodeRttProbe>> probe_official_relay_rtts(const CloudClient& client,
                                                                          std::string access_token,
                                                                          RelayMeasureEnv env) {
  const std::string& base = client.base_url();
  if (auto table = env.table->fresh(base, 120s, env.clock().now())) co_return std::move(*table);
  auto certs = cached_official_relay_certs(base, kCertMaxAge, *env.certs.certs, env.clock());
  if (!certs) {
    auto listed = co_await list_official_relay_nodes(client, std::move(access_token), env.certs);
    if (!listed) co_return std::vector<RelayNodeRttProbe>{};
    certs = std::move(listed->nodes);
  }
  if (certs->empty()) {
    env.table->store(base, {}, env.clock().now());
    co_return std::vector<RelayNodeRttProbe>{};
  }
  auto merged = co_await measure_on_strand(std::move(*certs), {140ms, 320ms, false}, env);
  if (!merged.empty()) env.table->store(base, merged, env.clock().now());
  co_return merged;
}

asio::awaitable<std::vector<RelayNodeRttProbe>> probe_official_relay_rtts_fast(const CloudClient& client,
                                                                               std::string access_token,
                                                                               RelayMeasureEnv env) {
  const std::string& base = client.base_url();
  if (auto table = env.table->fresh(base, 180s, env.clock().now())) co_return std::move(*table);
  auto certs = cached_official_relay_certs(base, kCertMaxAge, *env.certs.certs, env.clock());
  if (!certs) {
    auto listing = list_official_relay_nodes(client, std::move(access_token), env.certs);
    auto listed = co_await rt::with_timeout(std::move(listing), 1400ms);
    if (!listed || !*listed) co_return std::vector<RelayNodeRttProbe>{};
    certs = std::move((*listed)->nodes);
  }
  if (certs->empty()) co_return std::vector<RelayNodeRttProbe>{};
  auto merged = co_await measure_on_strand(std::move(*certs), {85ms, 240ms, true}, env);
  if (!merged.empty()) env.table->store(base, merged, env.clock().now());
  co_return merged;
}

}  // namespace wevi_zivara::cloud
