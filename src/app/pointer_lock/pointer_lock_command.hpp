// The IPC command `set_native_pointer_lock`: the calling window's pointer lock,
// fixed at (fixXPct, fixYPct) of its inner area, the middle where not given.
#pragma once

#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::shell {
class App;
}  // namespace wevi_zivara_app_lib::shell

namespace wevi_zivara_app_lib::pointer_lock {

// False when the name is no sync command of the table.
bool install_pointer_lock_command(ipc::Dispatcher& dispatcher, shell::App& app);

}  // namespace wevi_zivara_app_lib::pointer_lock
