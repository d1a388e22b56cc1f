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
  int x = area.x + area.width - (banner + scaled(16, scale));
  if (x < area.x + 8) x = area.x + 8;
  return {x, area.y + scaled(8, scale)};
}

std::pair<int, int> keep_right_edge(const shell::Rect& outer, int width, double scale,
                                    const std::optional<shell::Monitor>& monitor) {
  const int new_width = scaled(width, scale);
  int x = outer.x + outer.width - new_width;
  if (monitor) {
    const shell::Rect area = physical_work_area(*monitor);
    x = std::max(std::min(x, area.x + area.width - new_width - 8), area.x + 8);
  }
  return {x, outer.y};
}

std::uint64_t work_area_key(const std::optional<shell::Monitor>& monitor) {
  if (!monitor) return 0;
  const shell::Rect a = physical_work_area(*monitor);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint64_t v :
       {std::uint64_t(std::uint32_t(a.x)), std::uint64_t(std::uint32_t(a.y)), std::uint64_t(std::uint32_t(a.width)),
        std::uint64_t(std::uint32_t(a.height)), std::bit_cast<std::uint64_t>(monitor->scale)}) {
    h ^= v;
    h *= 0x100000001b3ULL;
  }
  return h == 0 ? 1 : h;
}

}  // namespace wevi_zivara_app_lib::desktop_tray
