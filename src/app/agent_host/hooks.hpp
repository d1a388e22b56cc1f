// What the backend needs of the application shell: the tray and host-guard
// refresh, UI events and the autostart entry. The base class is the headless
// form (no shell: nothing shown). Calls come from any thread with no backend lock
// held; implementations only post work to their UI thread and return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib {

class AgentHostHooks {
 public:
  virtual ~AgentHostHooks() = default;
  // Rebuild the tray menu and the host-guard banner from the status view.
  virtual void refresh_desktop_tray_and_guard() {}
  // A UI event with its JSON payload ("incoming-control-approval").
  virtual void emit_ui_event(std::string_view /*event*/, const std::string& /*payload_json*/) {}
  virtual bool is_autostart_enabled() { return false; }
  // Whether the desktop shows the tray icon (a window closed to the tray comes back from it).
  virtual bool tray_available() { return false; }
  // Signs the local account out (which also runs the emergency stop); false
  // when there is no application state to sign out of.
  virtual bool force_sign_out(std::string_view /*reason*/) { return false; }
};

// The device-name rule: trimmed, first 48 characters, trimmed again; none when empty.
std::optional<std::string> sanitize_custom_device_name(std::optional<std::string_view> name);
// This computer's automatic name (the host name), never empty.
std::string detect_local_device_name();
// A name a controller chose: control and bidirectional-override characters
// dropped, trimmed, cut to 64 characters.
std::string sanitize_controller_label(std::string_view text);

}  // namespace wevi_zivara_app_lib
