#include "app/commands/connect/upgrade_backoff.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using BackoffMap = std::map<std::string, SilentUpgradeBackoffState, std::less<>>;
using wevi_zivara::rt::MonoTime;

std::uint32_t saturating_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// The host's record, made (as "may try now") when missing; a full map first
// lets go of the record whose next attempt comes first.
SilentUpgradeBackoffState& record_of(BackoffMap& m, std::string_view host, MonoTime now) {
  if (auto it = m.find(host); it != m.end()) return it->second;
  if (m.size() >= kMaxBackoffEntries) {
    auto soonest = std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
      return a.second.next_attempt_at < b.second.next_attempt_at;
    });
    m.erase(soonest);
  }
  SilentUpgradeBackoffState fresh;
  fresh.next_attempt_at = now;
  return m.emplace(std::string(host), fresh).first->second;
}

std::string_view backoff_key(std::string_view host_id) { return wevi_proto::unicode::trim_white_space(host_id); }

}  // namespace

std::chrono::seconds silent_upgrade_delay(std::uint32_t failures) {
  constexpr std::chrono::seconds table[] = {std::chrono::seconds(0),   std::chrono::seconds(8),
                                            std::chrono::seconds(20),  std::chrono::seconds(45),
                                            std::chrono::seconds(120), std::chrono::seconds(300)};
  return table[std::min<std::uint32_t>(failures, 5)];
}

std::chrono::seconds udp_rebind_interval(std::uint32_t rebinds) {
  if (rebinds <= 1) return std::chrono::seconds(30);
  if (rebinds == 2) return std::chrono::seconds(60);
  return std::chrono::seconds(120);
}

void record_silent_upgrade_failure(ZivaraAppState& state, std::string_view host_id) {
  const MonoTime now = state.clock().now();
  (void)state.silent_upgrade_backoff.with([&](BackoffMap& m) {
    auto& r = record_of(m, backoff_key(host_id), now);
    r.failures = saturating_inc(r.failures);
    r.next_attempt_at = now + silent_upgrade_delay(r.failures);
  });
}

void restart_silent_upgrade_backoff(ZivaraAppState& state, std::string_view host_id) {
  const MonoTime now = state.clock().now();
  (void)state.silent_upgrade_backoff.with([&](BackoffMap& m) {
    auto& r = record_of(m, backoff_key(host_id), now);
    r.failures = 0;
    r.next_attempt_at = now;
  });
}

bool silent_upgrade_backing_off(ZivaraAppState& state, std::string_view host_id) {
  const MonoTime now = state.clock().now();
  return state.silent_upgrade_backoff
      .read([&](const BackoffMap& m) {
        auto it = m.find(backoff_key(host_id));
        return it != m.end() && now < it->second.next_attempt_at;
      })
      .value_or(false);
}

bool take_udp_rebind_turn(ZivaraAppState& state, std::string_view host_id, bool fast_path_active,
                          bool network_changed) {
  const std::string_view host = backoff_key(host_id);
  if (!network_changed && fast_path_active) {
    (void)state.silent_upgrade_backoff.with([&](BackoffMap& m) {
      if (auto it = m.find(host); it != m.end()) it->second.udp_rebinds = 0;
    });
    return false;
  }
  const MonoTime now = state.clock().now();
  auto turn = state.silent_upgrade_backoff.with([&](BackoffMap& m) {
    auto& r = record_of(m, host, now);
    if (!network_changed && r.last_udp_rebind_at) {
      const MonoTime last = *r.last_udp_rebind_at;
      if (now < last || now - last < udp_rebind_interval(r.udp_rebinds)) return false;
      r.udp_rebinds = saturating_inc(r.udp_rebinds);
    } else {
      r.udp_rebinds = 1;
    }
    r.last_udp_rebind_at = now;
    return true;
  });
  return turn.value_or(network_changed);
}

void maybe_rebind_udp_throttled(ZivaraAppState& state, std::string_view host_id,
                                wevi_zivara::client::WrpZivaraClient& session, bool network_changed) {
  if (take_udp_rebind_turn(state, host_id, session.udp_fast_active.load(), network_changed))
    (void)session.rebind_udp_fast_path_with_mode(session.prefers_physical_nic());
}

}  // namespace wevi_zivara_app_lib::commands
