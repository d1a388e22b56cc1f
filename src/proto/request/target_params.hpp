// Params of the target, stream and capture requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/content/crop_rect.hpp"
#include "proto/json/decl.hpp"
#include "proto/request/shapes.hpp"
#include "proto/target/kinds.hpp"
#include "proto/wire/video_codec.hpp"

namespace wevi_proto::request {

// "list_targets": the host's current targets ("targets_snapshot").
using ListTargets = Unit<WrpMethod::ListTargets>;
// "unsubscribe_stream": end this session's stream, whatever it streams.
using UnsubscribeStream = Unit<WrpMethod::UnsubscribeStream>;

using StartTarget = TargetOnly<WrpMethod::StartTarget>;
WEVI_JSON_RECORD(StartTarget);
using StopTarget = TargetOnly<WrpMethod::StopTarget>;
WEVI_JSON_RECORD(StopTarget);
// The host's telemetry, asked through this target (echoed in the answer).
using GetSystemTelemetry = TargetOnly<WrpMethod::GetSystemTelemetry>;
WEVI_JSON_RECORD(GetSystemTelemetry);

// "clone_target": copy a target, optionally under a name (written as null when none).
struct CloneTarget {
  static constexpr WrpMethod kMethod = WrpMethod::CloneTarget;
  std::string target_id;
  std::optional<std::string> new_name;
  friend bool operator==(const CloneTarget&, const CloneTarget&) = default;
};
WEVI_JSON_RECORD(CloneTarget);

// "subscribe_stream": stream the target to this session at up to max_fps
// (required; the host applies 1 for 0) in codecs the controller decodes
// (left out when empty).
struct SubscribeStream {
  static constexpr WrpMethod kMethod = WrpMethod::SubscribeStream;
  std::string target_id;
  std::uint32_t max_fps = 0;
  std::vector<wire::VideoFrameCodec> accepted_codecs;
  // The controller reads still pictures sent as the rectangles that changed (codecs RgbaRects
  // and ZlibRgbaRects). Left out when none; a host that does not know the key skips it and
  // sends whole pictures.
  std::optional<bool> changed_rects = std::nullopt;
  friend bool operator==(const SubscribeStream&, const SubscribeStream&) = default;
};
WEVI_JSON_RECORD(SubscribeStream);

// "set_stream_quality": tune the target's stream. The three numbers are
// written as null when none (none or 0 leaves the setting to the preset);
// dynamic_fps is left out when none.
struct SetStreamQuality {
  static constexpr WrpMethod kMethod = WrpMethod::SetStreamQuality;
  std::string target_id;
  StreamQualityPreset preset = StreamQualityPreset::Auto;
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> max_height_px;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<bool> dynamic_fps;
  friend bool operator==(const SetStreamQuality&, const SetStreamQuality&) = default;
};
WEVI_JSON_RECORD(SetStreamQuality);

// "capture_thumbnail": one still picture, max_width pixels on its longer
// edge (0 when absent; the host clamps), of the whole picture or a crop
// (left out when none).
struct CaptureThumbnail {
  static constexpr WrpMethod kMethod = WrpMethod::CaptureThumbnail;
  std::string target_id;
  std::uint32_t max_width = 0;
  std::optional<CropRect> crop;
  bool mcp_origin = false;
  friend bool operator==(const CaptureThumbnail&, const CaptureThumbnail&) = default;
};
WEVI_JSON_RECORD(CaptureThumbnail);

// "inspect_ui_tree": the target's UI elements; 0 leaves depth and count to
// the host's defaults.
struct InspectUiTree {
  static constexpr WrpMethod kMethod = WrpMethod::InspectUiTree;
  std::string target_id;
  std::uint8_t max_depth = 0;
  std::uint16_t max_nodes = 0;
  bool clickable_only = false;
  bool mcp_origin = false;
  friend bool operator==(const InspectUiTree&, const InspectUiTree&) = default;
};
WEVI_JSON_RECORD(InspectUiTree);

}  // namespace wevi_proto::request
