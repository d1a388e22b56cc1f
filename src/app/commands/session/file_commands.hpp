// The bodies of the local file, file transfer and package commands, put into
// the dispatcher: all asynchronous, local file work as one job each on the
// session's blocking pool, transfers as one client operation each; and the
// cancel of a named transfer (transfer_control.hpp), synchronous.
#pragma once

#include "app/commands/session/session_env.hpp"
#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

// False when a name is no command of the table in its mode.
bool install_session_file_commands(ipc::Dispatcher& dispatcher, SessionEnv session_env);

}  // namespace wevi_zivara_app_lib::commands
