// `install_settings_commands`: the settings commands' bodies into the
// dispatcher, beside the other command groups at start-up.
#pragma once

#include "app/commands/settings/settings_env.hpp"
#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::commands {

// False when a name is not a command of its mode (nothing else fails).
bool install_settings_commands(ipc::Dispatcher& dispatcher, SettingsEnv env);

}  // namespace wevi_zivara_app_lib::commands
