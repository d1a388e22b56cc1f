/*
 * Computes where the host-guard banner goes and how large it is, from monitor and window
 * rectangles alone, without touching a window. Logical lengths are multiplied by the monitor's
 * scale first, so rectangles are compared in physical pixels. Placement starts at the top-right
 * anchor and drops to the bottom only on an overlap with the main window's header band; a resize
 * keeps the right edge instead.
 */
#include "app/desktop_tray/guard_geometry.hpp"

#include <algorithm>
#include <bit>

namespace wevi_zivara_app_lib::desktop_tray {

namespace {

int scaled(double length, double scale) { return shell::round_to_i32(length * scale); }

}  // namespace

GuardSize guard_size(bool approval_pending, bool collapsed) {
  if (approval_pending) return {476, 176};
  if (collapsed) return {172, 36};
  return {476, 58};
}

shell::Rect physical_work_area(const shell::Monitor& monitor) {
  const auto& w = monitor.work_area;
  return {scaled(w.x, monitor.scale), scaled(w.y, monitor.scale), scaled(w.width, monitor.scale),
          scaled(w.height, monitor.scale)};
}

std::pair<int, int> anchor_top_right(const shell::Monitor& monitor, int width, std::optional<int> outer_width) {
  const double scale = monitor.scale;
  const shell::Rect area = physical_work_area(monitor);
  int banner = 0;
  if (width >= 80)
    banner = scaled(width, scale);
  else if (outer_width && *outer_width > 79)
    banner = *outer_width;
  else
    banner = scaled(476, scale);
  // On a 1920-wide area at x 0 and scale 1, width 476 gives 1920 - (476 + 16) = 1428. The 8 of the
  // left limit is in physical pixels and is not scaled.
  int x = area.x + area.width - (banner + scaled(16, scale));
  if (x < area.x + 8) x = area.x + 8;
  return {x, area.y + scaled(8, scale)};
}

std::pair<int, int> keep_right_edge(const shell::Rect& outer, int width, double scale,
                                    const std::optional<shell::Monitor>& monitor) {
  const int new_width = scaled(width, scale);
  // With the outer rectangle at 1428 and 476 wide, the right edge is 1904, so shrinking to 172 at
  // scale 1 moves x to 1732.
  int x = outer.x + outer.width - new_width;
  if (monitor) {
    const shell::Rect area = physical_work_area(*monitor);
    x = std::max(std::min(x, area.x + area.width - new_width - 8), area.x + 8);
  }
  return {x, outer.y};
}

std::pair<int, int> place_banner(const shell::Monitor& monitor, GuardSize size, std::optional<int> outer_width,
                                 const std::optional<shell::Rect>& main) {
  auto at = anchor_top_right(monitor, size.width, outer_width);
  if (!main) return at;
  const double scale = monitor.scale;
  const shell::Rect banner{at.first, at.second, scaled(size.width, scale), scaled(size.height, scale)};
  const shell::Rect band{main->x, main->y, main->width, std::min(main->height, scaled(kMainHeaderBand, scale))};
  // The comparisons are strict, so rectangles that only share an edge do not count as covering.
  const bool covers = banner.x < band.x + band.width && band.x < banner.x + banner.width &&
                      banner.y < band.y + band.height && band.y < banner.y + banner.height;
  if (!covers) return at;
  const shell::Rect area = physical_work_area(monitor);
  // For an area 1080 high at y 0, a 58-high banner at scale 1 lands at 1080 - 58 - 8 = 1014. The
  // max keeps it from starting above an area that is too short.
  at.second = std::max(area.y, area.y + area.height - banner.height - scaled(8, scale));
  return at;
}

std::uint64_t work_area_key(const std::optional<shell::Monitor>& monitor, const std::optional<shell::Rect>& main) {
  if (!monitor) return 0;
  const shell::Rect a = physical_work_area(*monitor);
  const shell::Rect m = main.value_or(shell::Rect{});
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Whether there is a main window is mixed in as its own value, so none and an all-zero rectangle
  // feed different input.
  for (const std::uint64_t v :
       {std::uint64_t(std::uint32_t(a.x)), std::uint64_t(std::uint32_t(a.y)), std::uint64_t(std::uint32_t(a.width)),
        std::uint64_t(std::uint32_t(a.height)), std::bit_cast<std::uint64_t>(monitor->scale),
        std::uint64_t(main.has_value()), std::uint64_t(std::uint32_t(m.x)), std::uint64_t(std::uint32_t(m.y)),
        std::uint64_t(std::uint32_t(m.width)), std::uint64_t(std::uint32_t(m.height))}) {
    h ^= v;
    h *= 0x100000001b3ULL;
  }
  // 0 is kept for "no monitor", so a hash that comes out as 0 is returned as 1.
  return h == 0 ? 1 : h;
}

}  // namespace wevi_zivara_app_lib::desktop_tray
