#pragma once
// The IPC bodies of the connected-host, bookmark, LAN scan, network profile
// and shortcut commands, installed into the dispatcher beside the state's
// synchronous adapters.
#include "app/commands/connect/host_ui.hpp"
#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

struct HostCommandsEnv {
  HostUiHooks ui;
};

// Installs every body of this file; false when a name or mode does not match
// the command table.
bool install_connection_host_commands(ipc::Dispatcher& dispatcher, HostCommandsEnv env);

}  // namespace wevi_zivara_app_lib::commands
