// Screen, clipboard, display and telemetry events. Each record is the "data" of one event; members in
// declaration order, which the event form writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/content/system_telemetry.hpp"
#include "proto/content/ui_node.hpp"
#include "proto/json/decl.hpp"
#include "proto/target/display_modes.hpp"
#include "proto/target/display_size.hpp"

namespace wevi_proto::event {

// "clipboard_data": clipboard text (also pushed: "" for automatic sync, a terminal's id for its clipboard).
struct ClipboardData {
  std::string target_id;
  std::string text;
  friend bool operator==(const ClipboardData&, const ClipboardData&) = default;
};
WEVI_JSON_RECORD(ClipboardData);

// "thumbnail_frame": one PNG still of a target.
struct ThumbnailFrame {
  std::string target_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png_base64;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t frame_seq = 0;
  std::optional<std::uint64_t> dhash64;
  friend bool operator==(const ThumbnailFrame&, const ThumbnailFrame&) = default;
};
WEVI_JSON_RECORD(ThumbnailFrame);

// "ui_tree_snapshot": a target's UI element tree.
struct UiTreeSnapshot {
  std::string target_id;
  std::string root_window;
  std::uint32_t monitor_width = 0;
  std::uint32_t monitor_height = 0;
  std::vector<UiNodeSummary> nodes;
  bool truncated = false;
  friend bool operator==(const UiTreeSnapshot&, const UiTreeSnapshot&) = default;
};
WEVI_JSON_RECORD(UiTreeSnapshot);

// "display_modes": a monitor's current, original and selectable resolutions.
struct DisplayModes {
  std::string target_id;
  DisplaySize current;
  DisplaySize original;
  std::vector<DisplayResolutionOption> modes;
  friend bool operator==(const DisplayModes&, const DisplayModes&) = default;
};
WEVI_JSON_RECORD(DisplayModes);

// "system_telemetry": the host's system state.
struct SystemTelemetry {
  std::string target_id;
  ZivaraSystemTelemetry telemetry;
  friend bool operator==(const SystemTelemetry&, const SystemTelemetry&) = default;
};
WEVI_JSON_RECORD(SystemTelemetry);

}  // namespace wevi_proto::event
