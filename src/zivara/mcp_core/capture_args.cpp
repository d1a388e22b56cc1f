// The capture tool's region: its "rect" argument, the rectangle mappings between snapshot
// and monitor pixels, and the resolution of a "rect" to the current monitor's pixels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/mcp_core/snapshot.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;
using wevi_proto::CropRect;
using wevi_proto::DisplaySize;

namespace {

// NaN and negatives give 0, values past the range its top.
std::uint32_t crop_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4'294'967'295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t crop_room(std::uint32_t size, std::uint32_t origin) { return size > origin ? size - origin : 0; }

std::uint32_t crop_extent(std::uint32_t extent, std::uint32_t room) {
  return std::max<std::uint32_t>(std::min(std::max<std::uint32_t>(extent, 1), room), 1);
}

// Low 32 bits of a member the schema makes a non-negative integer.
std::uint32_t rect_member(const json& rect, std::string_view key) {
  return static_cast<std::uint32_t>(unsigned_arg(rect, key).value_or(0));
}

bool same_monitor_size(const DisplaySize& a, const SnapshotMeta& m) {
  return a.width == m.monitor_width && a.height == m.monitor_height;
}

}  // namespace

json crop_rect_json(const CropRect& rect) {
  return json{{"height", rect.height}, {"width", rect.width}, {"x", rect.x}, {"y", rect.y}};
}

std::uint32_t snapshot_max_edge_arg(const json& args) {
  return static_cast<std::uint32_t>(unsigned_arg(args, "max_edge").value_or(kDefaultSnapshotEdge));
}

std::optional<CropRect> parse_optional_crop_rect(const json& args) {
  const json* rect = arg_member(args, "rect");
  if (!rect) return std::nullopt;
  return CropRect{rect_member(*rect, "x"), rect_member(*rect, "y"), rect_member(*rect, "width"),
                  rect_member(*rect, "height")};
}

CropRect map_snapshot_rect_to_monitor(const SnapshotMeta& parent, CropRect rect) {
  const double sx = static_cast<double>(std::max<std::uint32_t>(parent.crop_rect.width, 1)) /
                    static_cast<double>(std::max<std::uint32_t>(parent.snapshot_width, 1));
  const double sy = static_cast<double>(std::max<std::uint32_t>(parent.crop_rect.height, 1)) /
                    static_cast<double>(std::max<std::uint32_t>(parent.snapshot_height, 1));
  // Rounding at 32-bit extremes can land a last-pixel origin one past the edge.
  const std::uint32_t last_x = std::max<std::uint32_t>(parent.monitor_width, 1) - 1;
  const std::uint32_t last_y = std::max<std::uint32_t>(parent.monitor_height, 1) - 1;
  CropRect out;
  out.x = std::min(crop_u32(std::floor(rect.x * sx + parent.crop_rect.x)), last_x);
  out.y = std::min(crop_u32(std::floor(rect.y * sy + parent.crop_rect.y)), last_y);
  out.width = crop_extent(crop_u32(std::round(rect.width * sx)), crop_room(parent.monitor_width, out.x));
  out.height = crop_extent(crop_u32(std::round(rect.height * sy)), crop_room(parent.monitor_height, out.y));
  return out;
}

CropRect rescale_crop_rect(CropRect rect, DisplaySize from, DisplaySize to) {
  if (from.width == 0 || from.height == 0 || to.width == 0 || to.height == 0) return rect;
  const double fx = static_cast<double>(to.width) / from.width;
  const double fy = static_cast<double>(to.height) / from.height;
  CropRect out;
  out.x = std::min(crop_u32(std::round(rect.x * fx)), to.width - 1);
  out.y = std::min(crop_u32(std::round(rect.y * fy)), to.height - 1);
  out.width = crop_extent(crop_u32(std::round(rect.width * fx)), crop_room(to.width, out.x));
  out.height = crop_extent(crop_u32(std::round(rect.height * fy)), crop_room(to.height, out.y));
  return out;
}

CropRect recorded_crop_rect(const std::optional<CropRect>& crop, std::uint32_t monitor_width,
                            std::uint32_t monitor_height) {
  const std::uint32_t mw = std::max<std::uint32_t>(monitor_width, 1), mh = std::max<std::uint32_t>(monitor_height, 1);
  if (!crop) return CropRect{0, 0, mw, mh};
  CropRect out;
  out.x = std::min(crop->x, mw - 1);
  out.y = std::min(crop->y, mh - 1);
  out.width = std::max<std::uint32_t>(std::min(crop->width, mw - out.x), 1);
  out.height = std::max<std::uint32_t>(std::min(crop->height, mh - out.y), 1);
  return out;
}

std::optional<DisplaySize> McpAdapterEngine::known_capture_size(const std::string& host_id,
                                                                const std::string& target_id) {
  return capture_sizes_
      .with([&](auto& sizes) -> std::optional<DisplaySize> {
        const auto it = sizes.find({host_id, target_id});
        if (it == sizes.end()) return std::nullopt;
        return it->second;
      })
      .value_or(std::nullopt);
}

asio::awaitable<std::expected<CropRect, McpStructuredError>> McpAdapterEngine::resolve_capture_crop_rect(
    ClientHandle client, wevi_proto::ZivaraTargetSummary target, std::uint64_t expected_epoch, CropRect rect,
    std::optional<std::string> parent_token) {
  const std::string host_id = client->identity.host_id;
  const auto known = known_capture_size(host_id, target.id);
  // The monitor size a capture sees now; none when the probe fails.
  auto probe = [&]() -> asio::awaitable<std::optional<DisplaySize>> {
    auto shot = co_await capture_and_issue_snapshot_inner(client, target, kMinSnapshotEdge, std::nullopt, false);
    if (!shot) co_return std::nullopt;
    co_return DisplaySize{shot->first.monitor_width, shot->first.monitor_height};
  };

  if (parent_token) {
    auto parent = snapshots_.lookup_for_elastic_validation(*parent_token, host_id, target.id, expected_epoch,
                                                           clock_.unix_millis(), std::nullopt);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    const SnapshotMeta& p = parent->first;
    if (rect.x >= p.snapshot_width || rect.y >= p.snapshot_height)
      co_return std::unexpected(McpStructuredError::new_error(
          "COORD_OUT_OF_BOUNDS",
          "rect origin (" + std::to_string(rect.x) + ", " + std::to_string(rect.y) +
              ") falls outside parent_snapshot_token '" + *parent_token + "' dimensions " +
              std::to_string(p.snapshot_width) + "x" + std::to_string(p.snapshot_height),
          false, false));
    const CropRect mapped = map_snapshot_rect_to_monitor(p, rect);
    std::optional<DisplaySize> current = known;
    if (!current && !p.dhash64) current = co_await probe();
    if (!current || same_monitor_size(*current, p)) co_return mapped;
    co_return rescale_crop_rect(mapped, DisplaySize{p.monitor_width, p.monitor_height}, *current);
  }

  if (known) co_return rect;
  const DisplaySize announced = target.resolution;
  if (announced.width == 0 || announced.height == 0) co_return rect;
  const auto current = co_await probe();
  if (!current || *current == announced) co_return rect;
  const std::uint64_t right = std::uint64_t{rect.x} + rect.width, bottom = std::uint64_t{rect.y} + rect.height;
  if (right > announced.width || bottom > announced.height) co_return rect;
  co_return rescale_crop_rect(rect, announced, *current);
}

}  // namespace wevi_zivara::mcp_core
