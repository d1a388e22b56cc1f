// The IPC bodies of the account commands: password sign-in, the account view,
// sign-out and the temporary session's end, the session and policy refresh,
// the profile update,
// and the single sign-on's start, poll, cancel and provider list.
#pragma once

#include "app/commands/account/account_env.hpp"
#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

// False when a name is no command of the table (or of another mode).
bool install_account_commands(ipc::Dispatcher& dispatcher, AccountEnv env);

}  // namespace wevi_zivara_app_lib::commands
