#include "app/commands/connect/network_reset.hpp"

#include <string>
#include <vector>

#include "app/commands/connect/nic_hash_cache.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/agent/transport_reset.hpp"

namespace wevi_zivara_app_lib::commands {

NetworkResetEnv NetworkResetEnv::production() {
  return {[] { return nic_hash_cache::compute_local_nic_hash_uncached(); },
          wevi_zivara::cloud::reset_network_transports};
}

bool reset_zivara_network_stack_inner(ZivaraAppState& state, std::optional<std::string_view> evict_host_id,
                                      bool only_if_changed, const NetworkResetEnv& env) {
  const std::uint64_t fingerprint = env.fingerprint();
  const std::uint64_t previous = state.last_lan_fingerprint.exchange(fingerprint);
  if (only_if_changed && fingerprint == previous && previous != 0) return false;

  (void)state.silent_upgrade_backoff.with([](auto& m) { m.clear(); });

  std::string evict;
  if (evict_host_id) evict = std::string(wevi_proto::unicode::trim_white_space(*evict_host_id));
  std::vector<ZivaraAppState::ClientPtr> ended, live;
  (void)state.clients->clients.with([&](ZivaraAppState::Clients::Map& m) {
    if (!evict.empty())
      if (auto it = m.find(evict); it != m.end()) {
        ended.push_back(std::move(it->second));
        m.erase(it);
      }
    for (auto it = m.begin(); it != m.end();) {
      if (it->second && it->second->is_connected()) {
        live.push_back(it->second);
        ++it;
      } else {
        ended.push_back(std::move(it->second));
        it = m.erase(it);
      }
    }
  });
  // Outside the registry's lock, so that the UI thread's lookups never wait
  // for a preflight or a session's tasks.
  for (auto& c : ended)
    if (c) c->disconnect();
  for (auto& c : live) (void)c->rebind_udp_fast_path_with_mode(c->prefers_physical_nic());

  env.reset_transports();

  (void)state.cloud_mesh.with([](auto& mesh) {
    if (!mesh || !mesh->reconnect_signal) return;
    auto& counter = *mesh->reconnect_signal;
    counter.send(counter.subscribe().borrow() + 1);
  });
  return true;
}

}  // namespace wevi_zivara_app_lib::commands
