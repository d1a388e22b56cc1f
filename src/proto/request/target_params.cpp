#include "proto/request/target_params.hpp"

#include "proto/request/shape_records.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;

WEVI_TARGET_ONLY_RECORD(StartTarget)
WEVI_TARGET_ONLY_RECORD(StopTarget)
WEVI_TARGET_ONLY_RECORD(GetSystemTelemetry)

WEVI_JSON_RECORD_IMPL(CloneTarget, "CloneTarget", Positional::No, required("target_id", &CloneTarget::target_id),
                      optional("new_name", &CloneTarget::new_name))

WEVI_JSON_RECORD_IMPL(SubscribeStream, "SubscribeStream", Positional::No,
                      required("target_id", &SubscribeStream::target_id),
                      required("max_fps", &SubscribeStream::max_fps),
                      defaulted("accepted_codecs", &SubscribeStream::accepted_codecs,
                                std::vector<wire::VideoFrameCodec>{}, Emit::OmitIfEmpty),
                      optional("changed_rects", &SubscribeStream::changed_rects, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(SetStreamQuality, "SetStreamQuality", Positional::No,
                      required("target_id", &SetStreamQuality::target_id),
                      required("preset", &SetStreamQuality::preset), optional("max_fps", &SetStreamQuality::max_fps),
                      optional("max_height_px", &SetStreamQuality::max_height_px),
                      optional("bitrate_kbps", &SetStreamQuality::bitrate_kbps),
                      optional("dynamic_fps", &SetStreamQuality::dynamic_fps, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(CaptureThumbnail, "CaptureThumbnail", Positional::No,
                      required("target_id", &CaptureThumbnail::target_id),
                      defaulted("max_width", &CaptureThumbnail::max_width, 0u),
                      optional("crop", &CaptureThumbnail::crop, Emit::OmitIfAbsent),
                      defaulted("mcp_origin", &CaptureThumbnail::mcp_origin, false))

WEVI_JSON_RECORD_IMPL(InspectUiTree, "InspectUiTree", Positional::No, required("target_id", &InspectUiTree::target_id),
                      defaulted("max_depth", &InspectUiTree::max_depth, 0),
                      defaulted("max_nodes", &InspectUiTree::max_nodes, 0),
                      defaulted("clickable_only", &InspectUiTree::clickable_only, false),
                      defaulted("mcp_origin", &InspectUiTree::mcp_origin, false))

}  // namespace wevi_proto::request
