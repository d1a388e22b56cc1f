#include "zivara/portmap/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "zivara/portmap/switch.hpp"
#include "zivara/ws/addr/interfaces.hpp"

namespace wevi_zivara::portmap {

std::vector<std::string> PortMapSnapshot::advertised_wan_addrs() const {
  std::vector<std::string> out;
  if (!external_ipv4 || !is_routable_wan_ipv4(*external_ipv4)) return out;
  auto ip = ws::format_ipv4(*external_ipv4);
  if (tcp_external_port && *tcp_external_port != 0) out.push_back(fmt::format("{}:{}", ip, *tcp_external_port));
  if (udp_external_port && *udp_external_port != 0) {
    auto udp = fmt::format("udp://{}:{}", ip, *udp_external_port);
    if (std::find(out.begin(), out.end(), udp) == out.end()) out.push_back(std::move(udp));
  }
  return out;
}

bool is_fresh(const PortMapSnapshot& s, rt::MonoTime now) {
  if (!s.updated_at) return false;
  // A clock that went backwards counts as no time passed.
  auto age = now > *s.updated_at ? std::chrono::duration_cast<std::chrono::seconds>(now - *s.updated_at)
                                 : std::chrono::seconds{0};
  return age < kSnapshotFreshness;
}

PortMapState::PortMapState() : cell_("PORTMAP_STATE") {}

bool PortMapState::store(const PortMapSnapshot& s) {
  return cell_.with([&](PortMapSnapshot& v) { v = s; }).has_value();
}

void PortMapState::reset() {
  (void)cell_.with([](PortMapSnapshot& v) { v = PortMapSnapshot{}; });
}

std::optional<PortMapSnapshot> PortMapState::snapshot() const {
  auto r = cell_.read([](const PortMapSnapshot& v) { return v; });
  if (!r) return std::nullopt;
  return *r;
}

std::optional<PortMapSnapshot> PortMapState::fresh_snapshot(rt::MonoTime now) const {
  auto s = snapshot();
  if (!s || !is_fresh(*s, now)) return std::nullopt;
  return s;
}

namespace {
std::atomic<PortMapState*> g_state{nullptr};
std::once_flag g_state_once;
}  // namespace

PortMapState& portmap_state() {
  std::call_once(g_state_once, [] { g_state.store(new PortMapState(), std::memory_order_release); });
  return *g_state.load(std::memory_order_acquire);
}

PortMapState* existing_portmap_state() { return g_state.load(std::memory_order_acquire); }

std::vector<std::string> portmap_wan_addrs(const PortMapState* state, bool enabled, rt::MonoTime now) {
  if (!enabled || !state) return {};
  auto s = state->fresh_snapshot(now);
  return s ? s->advertised_wan_addrs() : std::vector<std::string>{};
}

std::optional<Ipv4> portmap_external_ipv4(const PortMapState* state, bool enabled, rt::MonoTime now) {
  if (!enabled || !state) return std::nullopt;
  auto s = state->fresh_snapshot(now);
  if (!s || !s->external_ipv4 || !is_routable_wan_ipv4(*s->external_ipv4)) return std::nullopt;
  return s->external_ipv4;
}

std::vector<std::string> active_portmap_wan_addrs() {
  bool enabled = portmap_enabled();
  return portmap_wan_addrs(existing_portmap_state(), enabled, rt::system_clock().now());
}

std::optional<Ipv4> active_portmap_external_ipv4() {
  bool enabled = portmap_enabled();
  return portmap_external_ipv4(existing_portmap_state(), enabled, rt::system_clock().now());
}

void invalidate_portmap_cache() {
  if (auto* s = existing_portmap_state()) s->reset();
}

}  // namespace wevi_zivara::portmap
