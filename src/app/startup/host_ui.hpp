// The connection commands' window and UI hooks over the shell: events posted
// to every window, a host's remote windows closed, the main window shown,
// the pointer lock released.
#pragma once

#include "app/commands/connect/host_ui.hpp"
#include "app/desktop_tray/desktop.hpp"
#include "app/windows/app_handle.hpp"

namespace wevi_zivara_app_lib::startup {

// The hooks hold references to both, which outlive the shell's loop.
commands::HostUiHooks host_ui_hooks(windows::AppHandle& handle, desktop_tray::Desktop& desktop);

}  // namespace wevi_zivara_app_lib::startup
