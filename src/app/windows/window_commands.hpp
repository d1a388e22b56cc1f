// The IPC commands that open and show windows: `open_settings_window`,
// `open_vm_zivara_window`, `open_standalone_zivara_window`,
// `show_main_app_window`, `set_host_guard_collapsed` and
// `answer_main_window_close` (hide the main window, or stop hosting and quit). The asynchronous
// ones hand their work to the shell's main thread and answer when it is done.
#pragma once

#include "app/desktop_tray/desktop.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/windows/app_handle.hpp"

namespace wevi_zivara_app_lib::windows {

// False when a name is no command of its mode in the table.
bool install_window_commands(ipc::Dispatcher& dispatcher, AppHandle& handle, desktop_tray::Desktop& desktop);

}  // namespace wevi_zivara_app_lib::windows
