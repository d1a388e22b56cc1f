#pragma once
// What the connection commands ask of the application's windows and UI:
// events to every window, the end of a host's remote windows, the main
// window brought forward, the pointer lock let go. The graphical start-up
// fills them over the shell; tests record them. Each runs on the calling
// (main) thread; an empty one is skipped.
#include <functional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib::commands {

struct HostUiHooks {
  // An event with its JSON payload to every window.
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  // The host's stream bindings cleared and every remote window showing it closed.
  std::function<void(std::string_view host_id)> close_windows_for_host;
  // The main window to the front (made when there is none) on this section.
  std::function<void(std::string_view section)> show_main_window;
  // Releases the pointer lock when a window holds it.
  std::function<void()> release_pointer_lock;
};

}  // namespace wevi_zivara_app_lib::commands
