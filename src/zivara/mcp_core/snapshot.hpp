#pragma once
// The pure parts of screen snapshots: the local PNG encoder of the live path, the capture
// tool's "rect" argument and the mappings of rectangles between snapshot and monitor
// pixels, and which host refusals of a thumbnail leave the live stream to try.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proto/content/crop_rect.hpp"
#include "proto/target/summary.hpp"
#include "zivara/mcp_core/errors.hpp"
#include "zivara/mcp_core/snapshot_store.hpp"
#include "zivara/media/still_encoders.hpp"

namespace wevi_zivara::mcp_core {

inline constexpr std::size_t kMaxSnapshotPng = 2'097'152;
inline constexpr std::uint32_t kMinSnapshotEdge = 320;
inline constexpr std::uint32_t kMaxSnapshotEdge = 2560;
inline constexpr std::uint32_t kDefaultSnapshotEdge = 1280;

// The output size: the longer side scaled to `max_edge` when it is longer (0: never).
wevi_proto::DisplaySize downscaled_snapshot_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge);
// Nearest-neighbour downscale to `downscaled_snapshot_size`, one zlib stream at level 1 in
// one IDAT. CAPTURE_UNAVAILABLE for a short or empty buffer, ENCODE_FAILED when the
// compressor fails.
std::expected<server::ScaledPng, McpStructuredError> encode_downscaled_rgba_png(server::ByteView rgba,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                std::uint32_t max_edge);

// The capture tool's "rect", as its schema admits it (absent, or an object of four
// non-negative integers, "width" and "height" above 0): its members kept by their low 32 bits.
std::optional<wevi_proto::CropRect> parse_optional_crop_rect(const nlohmann::json& args);

// A rectangle in the pixels of `parent`'s image mapped to its monitor, cut at the monitor.
wevi_proto::CropRect map_snapshot_rect_to_monitor(const SnapshotMeta& parent, wevi_proto::CropRect rect);
// A rectangle on a monitor of size `from` moved to one of size `to`, kept inside `to`.
wevi_proto::CropRect rescale_crop_rect(wevi_proto::CropRect rect, wevi_proto::DisplaySize from,
                                       wevi_proto::DisplaySize to);
// The region a capture of `crop` shows on a monitor of that size (the whole monitor
// without a crop), origin inside, sizes at least 1.
wevi_proto::CropRect recorded_crop_rect(const std::optional<wevi_proto::CropRect>& crop, std::uint32_t monitor_width,
                                        std::uint32_t monitor_height);

// Whether a failed thumbnail request leaves the live stream to try: a transport failure
// (time-out, closed session, a reply of another kind), the host's "thumbnail_unavailable"
// or a request the host does not support. Refusals for scope, coordinates or arguments,
// and every other refusal, are the answer.
bool thumbnail_failure_tries_live_stream(std::string_view error_text);

// "max_edge" (the schema keeps it within 320..2560), else 1280.
std::uint32_t snapshot_max_edge_arg(const nlohmann::json& args);
// {"height", "width", "x", "y"}.
nlohmann::json crop_rect_json(const wevi_proto::CropRect& rect);

}  // namespace wevi_zivara::mcp_core
