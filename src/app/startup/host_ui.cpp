#include "app/startup/host_ui.hpp"

#include "app/pointer_lock/pointer_lock.hpp"
#include "app/windows/secondary.hpp"

namespace wevi_zivara_app_lib::startup {

commands::HostUiHooks host_ui_hooks(windows::AppHandle& handle, desktop_tray::Desktop& desktop) {
  commands::HostUiHooks hooks;
  shell::App& app = handle.app();
  hooks.emit = [&app](std::string_view event, const std::string& payload) {
    app.post([&app, event = std::string(event), payload] { app.emit(event, payload); });
  };
  hooks.close_windows_for_host = [&handle](std::string_view host_id) {
    windows::close_zivara_windows_for_host(handle, host_id);
  };
  hooks.show_main_window = [&desktop](std::string_view section) {
    desktop_tray::show_main_window(desktop, std::string(section));
  };
  hooks.release_pointer_lock = [] {
    if (pointer_lock::imp::POINTER_LOCKED) pointer_lock::imp::restore_unconditional();
  };
  return hooks;
}

}  // namespace wevi_zivara_app_lib::startup
