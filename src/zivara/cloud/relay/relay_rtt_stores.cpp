#include "zivara/cloud/relay/relay_rtt_stores.hpp"

#include <utility>

#include "zivara/cloud/agent/relay_measure_hooks.hpp"
#include "zivara/cloud/relay/relay_warmup.hpp"

namespace wevi_zivara::cloud {

bool younger_than(rt::MonoTime stored, rt::MonoTime now, std::chrono::nanoseconds limit) {
  return now <= stored || now - stored < limit;
}

std::optional<std::vector<RelayNodeRttProbe>> RelayRttTableCache::fresh(std::string_view base,
                                                                        std::chrono::nanoseconds limit,
                                                                        rt::MonoTime now) const {
  auto r = entry_.read([&](const std::optional<RelayRttTable>& e) -> std::optional<std::vector<RelayNodeRttProbe>> {
    if (!e || e->base != base || !younger_than(e->measured_at, now, limit)) return std::nullopt;
    return e->probes;
  });
  return r ? std::move(*r) : std::nullopt;
}

void RelayRttTableCache::store(std::string base, std::vector<RelayNodeRttProbe> probes, rt::MonoTime now) {
  RelayRttTable fresh{std::move(base), std::move(probes), now};
  (void)entry_.with([&fresh](std::optional<RelayRttTable>& e) { e = std::move(fresh); });
}

std::optional<RelayRttTable> RelayRttTableCache::entry() const {
  auto r = entry_.read([](const std::optional<RelayRttTable>& e) { return e; });
  return r ? std::move(*r) : std::nullopt;
}

void RelayRttTableCache::clear() {
  (void)entry_.with([](std::optional<RelayRttTable>& e) { e.reset(); });
}

bool NearestRelayCache::fresh(std::string_view base, std::chrono::nanoseconds limit, rt::MonoTime now) const {
  auto r = entry_.read([&](const std::optional<NearestRelay>& e) {
    return e && e->base == base && younger_than(e->measured_at, now, limit);
  });
  return r && *r;
}

void NearestRelayCache::store(NearestRelay fresh) {
  (void)entry_.with([&fresh](std::optional<NearestRelay>& e) { e = std::move(fresh); });
}

std::optional<NearestRelay> NearestRelayCache::entry() const {
  auto r = entry_.read([](const std::optional<NearestRelay>& e) { return e; });
  return r ? std::move(*r) : std::nullopt;
}

void NearestRelayCache::clear() {
  (void)entry_.with([](std::optional<NearestRelay>& e) { e.reset(); });
}

void NearestRelayEmptyCache::mark(std::string base, rt::MonoTime now) {
  EmptyRelayMarker fresh{std::move(base), now};
  (void)entry_.with([&fresh](std::optional<EmptyRelayMarker>& e) { e = std::move(fresh); });
}

std::optional<EmptyRelayMarker> NearestRelayEmptyCache::entry() const {
  auto r = entry_.read([](const std::optional<EmptyRelayMarker>& e) { return e; });
  return r ? std::move(*r) : std::nullopt;
}

void NearestRelayEmptyCache::clear() {
  (void)entry_.with([](std::optional<EmptyRelayMarker>& e) { e.reset(); });
}

RelayRttTableCache& relay_rtt_table_cache() {
  static auto* c = new RelayRttTableCache;
  return *c;
}

NearestRelayCache& nearest_relay_cache() {
  static auto* c = new NearestRelayCache;
  return *c;
}

NearestRelayEmptyCache& nearest_relay_empty_cache() {
  static auto* c = new NearestRelayEmptyCache;
  return *c;
}

void clear_relay_measurements() {
  nearest_relay_cache().clear();
  nearest_relay_empty_cache().clear();
  relay_rtt_table_cache().clear();
}

namespace {

// The agent sits below this library: whenever these stores are linked into a
// program, the agent's registration warms them and its network reset empties
// them.
[[maybe_unused]] const bool g_agent_hooks_installed = [] {
  install_relay_measure_hooks(
      {[](const CloudClient& client, std::string_view token) { (void)peek_or_warm_official_relay_rtts(client, token); },
       clear_relay_measurements});
  return true;
}();

}  // namespace

}  // namespace wevi_zivara::cloud
