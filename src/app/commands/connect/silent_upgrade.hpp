// `try_silent_upgrade_connection`: without showing anything to the user,
// move a connected host's session onto a direct path. A relayed session
// races only the host's direct paths (the host looked up in the cloud's
// directory, else the private cloud's, else made from the session itself);
// a direct session off the LAN, after a network change, tries the host's
// LAN address. A new session takes over the old one's stream state and its
// place in the registry; otherwise the old one stays and gets a throttled
// UDP rebind. Failed relay-to-direct attempts make the host wait 8 s up to
// 300 s (upgrade_backoff.hpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/agent_host/views.hpp"
#include "app/commands/connect/mesh_connect.hpp"
#include "app/state/app_state.hpp"
#include "zivara/discovery/probe.hpp"

namespace wevi_zivara_app_lib::commands {

struct SilentUpgradeEnv {
  std::chrono::milliseconds cloud_nodes_limit{1800};
  std::chrono::milliseconds private_peers_limit{1500};
  std::chrono::milliseconds race_limit{2800};
  std::uint64_t lan_probe_ms = 180;
  std::chrono::milliseconds lan_connect_limit{650};
  // Where the LAN probe looks (tests: a namespace's port); production when
  // empty.
  std::function<wevi_zivara::discovery::ProbeNet()> probe_net;
  SmartConnectEnvSource race;  // the direct-only race's environment
};

// The node a relayed session stands for when no directory lists its host:
// the session's id, name, platform (its desktop kind), key and targets,
// port 17582, no addresses, online.
wevi_proto::cloud::MeshNodeSummary fallback_mesh_node(const wevi_zivara::client::WrpZivaraClient& session,
                                                      std::optional<std::string> account_user_id, bool has_pin);

// The body. Null (nothing changed but the back-off and a rebind) for every
// refusal and failure: safe relay forced, a blank or own id, the host's
// connect lock or its upgrade lock busy (both only tried, then held to the
// end), no connected session, back-off in force, a LAN session, no direct
// path in time, another host reached, the registry changed meanwhile.
asio::awaitable<std::optional<ConnectedHostView>> try_silent_upgrade_connection_inner(
    std::shared_ptr<ZivaraAppState> state, std::string host_id, std::optional<std::string> security_pin,
    bool force_safe_relay, bool nic_changed, SilentUpgradeEnv env = {});

}  // namespace wevi_zivara_app_lib::commands
