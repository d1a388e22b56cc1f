// The host-guard banner's sizes and places as plain arithmetic: which of its three
// sizes applies, where its top-right anchor puts it on a monitor's work area, and
// where a resize that keeps its right edge leaves it. Positions are physical pixels.
#pragma once

#include <cstdint>
#include <optional>

#include "app/shell/shell.hpp"

namespace wevi_zivara_app_lib::desktop_tray {

struct GuardSize {
  int width = 0, height = 0;  // logical pixels
  friend bool operator==(const GuardSize&, const GuardSize&) = default;
};

// 476 × 176 while an approval is pending (who asks, what trusting it would give, the
// answers), else 172 × 36 collapsed, else 476 × 58.
GuardSize guard_size(bool approval_pending, bool collapsed);

// A monitor's work area in physical pixels.
shell::Rect physical_work_area(const shell::Monitor& monitor);

// The top-right place: 16 logical pixels from the right, 8 from the top, never
// closer than 8 to the left edge. A width below 80 takes the outer width when that
// is more than 79, else 476.
std::pair<int, int> anchor_top_right(const shell::Monitor& monitor, int width, std::optional<int> outer_width);

// After a resize to `width` logical pixels keeping the right edge of the outer
// rectangle (physical pixels): x limited to the work area less 8 on each side when
// a monitor is known (the left limit wins when they cross).
std::pair<int, int> keep_right_edge(const shell::Rect& outer, int width, double scale,
                                    const std::optional<shell::Monitor>& monitor);

// The top band of the main window that holds its buttons (Account, News,
// Feedback, Settings), in logical pixels: the banner never covers it.
inline constexpr int kMainHeaderBand = 64;

// Where the banner of `size` goes: the top-right anchor, or the work area's
// bottom-right corner (8 logical pixels from the bottom) when at the top it
// would cover the header band of the main window (`main`: its outer rectangle
// in physical pixels, while shown).
std::pair<int, int> place_banner(const shell::Monitor& monitor, GuardSize size, std::optional<int> outer_width,
                                 const std::optional<shell::Rect>& main);

// Changes whenever a monitor's work area or scale does, or the main window's
// rectangle; 0 without a monitor.
std::uint64_t work_area_key(const std::optional<shell::Monitor>& monitor,
                            const std::optional<shell::Rect>& main = std::nullopt);

}  // namespace wevi_zivara_app_lib::desktop_tray
