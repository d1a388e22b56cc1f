// The IPC bodies of the direct connect, its PIN prompt and the launch link:
// `connect_zivara_host`, `submit_pending_connect_auth` and
// `ensure_zivara_app_ready` (asynchronous, on the runtime).
// `cancel_pending_connect_auth` stays with the synchronous adapters.
#pragma once

#include "app/commands/adapters.hpp"
#include "app/commands/connect/launch_ready.hpp"

namespace wevi_zivara_app_lib::commands {

// False when a name is no async command of the table.
bool install_direct_connect_commands(ipc::Dispatcher& dispatcher, const AdapterEnv& env, LaunchEnv launch = {});

}  // namespace wevi_zivara_app_lib::commands
