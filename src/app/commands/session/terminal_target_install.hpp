// Installs the asynchronous bodies of the terminal, command, paste, target,
// telemetry, display-mode, application-launch and QR-frame commands into the
// dispatcher.
#pragma once

#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

// False when a name is no async command of the table.
bool install_session_terminal_target_commands(ipc::Dispatcher& dispatcher);

}  // namespace wevi_zivara_app_lib::commands
