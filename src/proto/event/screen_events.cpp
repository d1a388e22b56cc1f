#include "proto/event/screen_events.hpp"

#include "proto/event/debug_forms.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::event {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(ClipboardData, "ClipboardData", Positional::No, required("target_id", &ClipboardData::target_id),
                      debug_as(required("text", &ClipboardData::text), debug_payload))

WEVI_JSON_RECORD_IMPL(ThumbnailFrame, "ThumbnailFrame", Positional::No,
                      required("target_id", &ThumbnailFrame::target_id), required("width", &ThumbnailFrame::width),
                      required("height", &ThumbnailFrame::height),
                      debug_as(required("png_base64", &ThumbnailFrame::png_base64), debug_payload),
                      defaulted("source_width", &ThumbnailFrame::source_width, 0u),
                      defaulted("source_height", &ThumbnailFrame::source_height, 0u),
                      defaulted("frame_seq", &ThumbnailFrame::frame_seq, 0u),
                      optional("dhash64", &ThumbnailFrame::dhash64, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(UiTreeSnapshot, "UiTreeSnapshot", Positional::No,
                      required("target_id", &UiTreeSnapshot::target_id),
                      required("root_window", &UiTreeSnapshot::root_window),
                      required("monitor_width", &UiTreeSnapshot::monitor_width),
                      required("monitor_height", &UiTreeSnapshot::monitor_height),
                      required("nodes", &UiTreeSnapshot::nodes),
                      defaulted("truncated", &UiTreeSnapshot::truncated, false))

WEVI_JSON_RECORD_IMPL(DisplayModes, "DisplayModes", Positional::No, required("target_id", &DisplayModes::target_id),
                      required("current", &DisplayModes::current), required("original", &DisplayModes::original),
                      required("modes", &DisplayModes::modes))

WEVI_JSON_RECORD_IMPL(SystemTelemetry, "SystemTelemetry", Positional::No,
                      required("target_id", &SystemTelemetry::target_id),
                      required("telemetry", &SystemTelemetry::telemetry))

}  // namespace wevi_proto::event
