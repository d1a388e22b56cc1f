// Pure readers of the monitor sources: the xrandr listing (as monitors, and as outputs with
// their modes), the DRM connector files and the naming and scoring rules. No I/O here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_host/types.hpp"
#include "proto/target/display_size.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

inline constexpr std::uint64_t kX11ScreenStableId = 0xff667632cb426989ULL;
inline constexpr std::uint64_t kWaylandScreenStableId = 0x2666bacde7ff6cULL;

// FNV-1a 64 of the connector name; 0 becomes 1.
std::uint64_t connector_stable_id(std::string_view connector);
// Begins with VIRTUAL, DUMMY, HEADLESS or VKMS (ASCII case ignored, after trimming).
bool is_virtual_connector_name(std::string_view connector);
// The connector between the first two "·" of a monitor name; none for "X11" and "Wayland".
std::optional<std::string> extract_connector_from_monitor_name(std::string_view name);
// "Display <position + 1> · <connector>" with " (Virtual)" or else " (Primary)".
std::string monitor_name(std::size_t position, std::string_view connector, bool is_primary, bool is_virtual);

// `xrandr --query` as monitors: connected outputs with a geometry, primary first, then by x, y
// and connector; exactly one primary.
std::vector<DesktopMonitorInfo> parse_xrandr_monitors(std::string_view listing);

// One connected output of the listing with its modes (each >= 800 x 600, once, in listed
// order) and the mode marked current (0 x 0 when none).
struct XrandrOutputModes {
  std::string connector;
  std::vector<wevi_proto::DisplaySize> modes;
  wevi_proto::DisplaySize current;
  bool is_primary = false;
};
std::vector<XrandrOutputModes> parse_xrandr_output_modes(std::string_view listing);

// The first line of a DRM "modes" file that reads as a mode of at least 320 x 240, with its
// refresh rate (60 when the line gives none).
struct DrmMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 60;
};
std::optional<DrmMode> parse_drm_modes(std::string_view modes_file);

// One connected DRM connector; `laid_out_drm_monitors` sorts eDP/DSI first, then by name, and
// places them left to right.
struct DrmConnector {
  std::string connector;
  DrmMode mode;
};
std::vector<DesktopMonitorInfo> laid_out_drm_monitors(std::vector<DrmConnector> connectors);

// The fingerprint of a monitor list (never 0).
std::uint64_t topology_fingerprint(const std::vector<DesktopMonitorInfo>& monitors);

// How far mode (w, h) is from the request (lower is closer).
double mode_score(wevi_proto::DisplaySize mode, wevi_proto::DisplaySize request);
// The requested size when listed (or when nothing is listed), the only mode, else the lowest
// score (the earliest listed on ties).
wevi_proto::DisplaySize choose_mode(const std::vector<wevi_proto::DisplaySize>& modes, wevi_proto::DisplaySize request);

// The lock hint of `loginctl show-session`: "yes"/"true" locked, "no"/"false" unlocked, with or
// without the "LockedHint=" key; nothing when no line decides.
std::optional<bool> parse_loginctl_locked_hint(std::string_view text);

}  // namespace wevi_zivara_app_lib::desktop_host::platform

namespace wevi_zivara_app_lib::desktop_host::platform {

// The size of a binary PPM ("P6") image whose pixel data is complete; nothing otherwise.
std::optional<wevi_proto::DisplaySize> parse_ppm_p6_size(std::string_view image);

}  // namespace wevi_zivara_app_lib::desktop_host::platform
