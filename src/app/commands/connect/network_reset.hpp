// `reset_zivara_network_stack`: after a change of the local network, forget
// what the program learnt about the old one and put the live sessions on
// fresh UDP sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

// What the reset reads and clears outside the application state; the
// process's own by default.
struct NetworkResetEnv {
  // The LAN fingerprint now (it also refreshes the fingerprint cache).
  std::function<std::uint64_t()> fingerprint;
  // The cloud layer's caches and HTTP clients.
  std::function<void()> reset_transports;
  static NetworkResetEnv production();
};

// The fingerprint replaces the state's last known one. With `only_if_changed`
// and the same non-zero fingerprint as before: false, nothing else happens.
// Otherwise: every silent-upgrade back-off goes; the trimmed `evict_host_id`'s
// session is taken out and disconnected; every other session that ended is
// taken out and disconnected and every live one is rebound (not throttled);
// the transports are reset; the mesh agent's network-change counter moves on
// by one; true. The registry's walk only decides under its lock, the rebinds
// (each a UDP preflight) and disconnects run after it is released. Never
// waits on the network; a poisoned lock skips its own step only.
bool reset_zivara_network_stack_inner(ZivaraAppState& state, std::optional<std::string_view> evict_host_id,
                                      bool only_if_changed, const NetworkResetEnv& env = NetworkResetEnv::production());

}  // namespace wevi_zivara_app_lib::commands
