// The IPC command `set_native_pointer_lock`: the calling window's pointer lock,
// fixed at (fixXPct, fixYPct) of its inner area, the middle where not given.
#pragma once

#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::shell {
class App;
}  // namespace wevi_zivara_app_lib::shell

namespace wevi_zivara_app_lib::pointer_lock {

// The command's arguments as its body reads them (already checked against the table's row):
// whether to lock, and the point as fractions of the inner area, the middle where not given.
struct PointerLockAsk {
  bool locked = false;
  double fix_x = 0.5, fix_y = 0.5;
};
PointerLockAsk read_pointer_lock_ask(const ipc::Call& call);

// False when the name is no sync command of the table.
bool install_pointer_lock_command(ipc::Dispatcher& dispatcher, shell::App& app);

}  // namespace wevi_zivara_app_lib::pointer_lock
