// The tray's content as plain values: the snapshot of the hosting state it is built
// from, the eight items and three separators of its menu, the status text, the
// tooltip and the hash that tells whether the menu must be built again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/views.hpp"
#include "app/shell/shell.hpp"

namespace wevi_zivara_app_lib::desktop_tray {

struct TrayStateSnapshot {
  bool listening = false;  // the host listener runs and hosting is not paused
  std::size_t active_count = 0;
  std::string peer_label;                    // "name (platform)" of the first controller
  std::optional<std::string> pending_label;  // "name (platform)" of the approval asked for
  bool close_to_tray = true;
  bool autostart = false;
};

// From the backend's status view; without one (no state yet) nothing is hosted and
// close-to-tray reads on.
TrayStateSnapshot tray_snapshot(const std::optional<AgentHostStatusView>& view, bool autostart);

using shell::TrayItemKind;
using shell::TrayMenuItem;

inline constexpr std::string_view kTrayIconId = "wevi-main-tray";

std::string tray_status_text(const TrayStateSnapshot& s);
std::string tray_tooltip(const TrayStateSnapshot& s);
std::vector<TrayMenuItem> tray_menu_items(const TrayStateSnapshot& s);

// A 64-bit hash of the fields the menu shows, never 0 (0 means "unknown").
std::uint64_t tray_snapshot_hash(const TrayStateSnapshot& s);

}  // namespace wevi_zivara_app_lib::desktop_tray
