// `smart_connect_mesh_node`: a device of the user's mesh, handed over whole
// by the UI, reached by smart connect (its direct paths raced, then the
// chosen self-hosted relay or the private cloud, then the official relays)
// under the host's connect lock, so that two calls for one host make one
// connection: the second finds the first one's client and returns it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/commands/connect/direct_connect.hpp"
#include "app/state/app_state.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "zivara/cloud/connect/race.hpp"

namespace wevi_zivara_app_lib::commands {

struct MeshConnectArgs {
  wevi_proto::cloud::MeshNodeSummary node;
  std::optional<std::string> security_pin;
  std::optional<std::string> self_hosted_relay_id;        // exact id of a saved relay
  std::optional<std::string> preferred_official_node_id;  // passed on as given
  bool force_reconnect = false;
};

// The race's environment (tests: their own relay stage); production by default.
using SmartConnectEnvSource = std::function<wevi_zivara::cloud::SmartConnectEnv()>;

// The body: self check, the connect lock, reuse of a connected client (a
// forced reconnect replaces only the client registered when the call began),
// then smart connect with this device's identity, the account, the relay and
// the account user id (the lease's, else for a relay without a cloud the
// relay key's scope id); the lease, back-off reset and registry insert.
// Smart connect's failure text passes unchanged.
asio::awaitable<HostViewResult> smart_connect_mesh_node_inner(std::shared_ptr<ZivaraAppState> state,
                                                              MeshConnectArgs args, SmartConnectEnvSource env = {});

}  // namespace wevi_zivara_app_lib::commands
