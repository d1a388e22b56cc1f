// The silent upgrade's per-host bookkeeping in the application state's
// back-off map: the growing wait after failed relay-to-direct attempts, and
// the throttle on rebinding a session's UDP fast path. Times come from the
// state's clock. The map's lock is held only to read or change one record,
// never across a rebind or any wait; a poisoned lock records nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

// More hosts than this are never kept: a new record makes room by dropping
// the one whose next attempt comes first.
inline constexpr std::size_t kMaxBackoffEntries = 64;

// The wait after the n-th failed attempt in a row: 8, 20, 45, 120 s, then
// 300 s from the fifth on (0 for none).
std::chrono::seconds silent_upgrade_delay(std::uint32_t failures);
// The least time between two throttled rebinds after `rebinds` of them:
// 30 s after none or one, 60 s after two, 120 s from three on.
std::chrono::seconds udp_rebind_interval(std::uint32_t rebinds);

// Counts one failed attempt for the host and moves its next attempt along
// the delay table.
void record_silent_upgrade_failure(ZivaraAppState& state, std::string_view host_id);

// A network change reported for a relayed session: the host's failures are
// forgotten and its next attempt may run now (the rebind fields stay).
void restart_silent_upgrade_backoff(ZivaraAppState& state, std::string_view host_id);

// True while the host has a record whose next attempt lies ahead.
bool silent_upgrade_backing_off(ZivaraAppState& state, std::string_view host_id);

// Whether a throttled rebind may run now, bookkept under the map's lock.
// With the fast path up and no network change: no rebind, the count back to
// 0. A network change or a first rebind always runs; later ones wait out the
// interval table. A poisoned lock lets only a network change through.
bool take_udp_rebind_turn(ZivaraAppState& state, std::string_view host_id, bool fast_path_active, bool network_changed);

// `take_udp_rebind_turn` for the session, then (with the lock released) the
// rebind itself in the session's own interface mode.
void maybe_rebind_udp_throttled(ZivaraAppState& state, std::string_view host_id,
                                wevi_zivara::client::WrpZivaraClient& session, bool network_changed);

}  // namespace wevi_zivara_app_lib::commands
