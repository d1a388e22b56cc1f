// The IPC bodies of the relayed, mesh, peer-code and room connects, the
// silent upgrade, the network reset and the private cloud, installed into
// the dispatcher beside the state's synchronous adapters.
#pragma once

#include "app/commands/connect/mesh_connect.hpp"
#include "app/commands/connect/network_reset.hpp"
#include "app/commands/connect/peer_code.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "app/commands/connect/silent_upgrade.hpp"
#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

// What the bodies reach outside the state; the process's own by default
// (tests: their namespaces, relay stage and fingerprint).
struct RelayCommandsEnv {
  SmartConnectEnvSource race;
  PeerCodeEnv peer_code;
  SilentUpgradeEnv upgrade;
  NetworkResetEnv reset = NetworkResetEnv::production();
  PrivateNodeProbeEnv probe;
};

// Installs every body of this file; false when a name or mode does not match
// the command table.
bool install_relay_connect_commands(ipc::Dispatcher& dispatcher, RelayCommandsEnv env = {});

}  // namespace wevi_zivara_app_lib::commands
