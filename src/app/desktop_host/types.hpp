// Records the desktop platform hands to the host backend.
#pragma once

#include <cstdint>
#include <string>

namespace wevi_zivara_app_lib::desktop_host {

// One monitor of the desktop.
struct DesktopMonitorInfo {
  std::string id;               // "display-" and the 0-based position in the list
  std::string name;             // "Display 2 · HDMI-1", with " (Virtual)" or " (Primary)" where it applies
  std::uint64_t stable_id = 0;  // FNV-1a 64 of the connector name (0 becomes 1)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t refresh_hz = 60;  // whole hertz, 30..144
  bool is_primary = false;
  bool is_virtual = false;
  friend bool operator==(const DesktopMonitorInfo&, const DesktopMonitorInfo&) = default;
};

// What the permission probe found.
struct DesktopPermissionStatus {
  std::string platform = "linux";
  bool supported = false;  // DISPLAY or WAYLAND_DISPLAY announced
  bool screen_capture_granted = false;
  bool input_control_granted = false;
  bool is_elevated = false;
  bool firewall_ready = true;
  friend bool operator==(const DesktopPermissionStatus&, const DesktopPermissionStatus&) = default;
};

// The JSON object the user interface reads: "supported", "platform", "screen_capture_granted",
// "input_control_granted", "is_elevated", "firewall_ready", in this order.
std::string permission_status_json(const DesktopPermissionStatus& status);

}  // namespace wevi_zivara_app_lib::desktop_host
