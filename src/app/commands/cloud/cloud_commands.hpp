// The IPC bodies of the cloud account commands, installed into the
// dispatcher beside the state's synchronous adapters: the mesh device
// listing, the relay and private cloud listings, the password commands,
// feedback, announcements and the change log.
#pragma once

#include "app/commands/cloud/cloud_account.hpp"
#include "app/commands/cloud/relay_listings.hpp"
#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

struct CloudCommandsSetup {
  CloudCommandsEnv cloud;
  RelayListingsEnv relays;
};

// Installs every body of this module; false when a name or mode does not
// match the command table.
bool install_cloud_account_commands(ipc::Dispatcher& dispatcher, CloudCommandsSetup setup = {});

}  // namespace wevi_zivara_app_lib::commands
