// Pure rules behind the content of events: terminal numbers, attach
// payloads, exit reasons, the local name of a download, thumbnail sizes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proto/content/crop_rect.hpp"

namespace wevi_proto::event {

// A session's numbers for its terminals ("term_num"): 1, 2, ... 65535, then
// 1 again; 0 is never given, and after a wrap a number still held by a live
// terminal of the session is skipped. None only when all 65535 are held.
class TerminalNumbers {
 public:
  std::optional<std::uint16_t> take(const std::function<bool(std::uint16_t)>& held);

 private:
  std::uint16_t next_ = 1;
};

inline constexpr std::string_view kHydrateDelta = "delta";
inline constexpr std::string_view kHydrateSnapshot = "vt_snapshot";

// "attach_terminal": the missing output ("delta") when the controller's
// known offset lies within the kept output (oldest_kept <= known <= current)
// and the attach did not resize; a repaint ("vt_snapshot") otherwise.
std::string_view attach_hydrate_mode(std::optional<std::uint64_t> known_offset, std::uint64_t current_offset,
                                     std::uint64_t oldest_kept_offset, bool resized);

// "exited_ok", "exited_code_<n>" or "terminated" (status unknown).
std::string terminal_exit_reason(std::optional<std::int32_t> exit_code);

// The local name for a download's "file_name": its last path component,
// control characters (U+0000..U+001F, U+007F..U+009F), '/', ':' and '\'
// replaced by '_', blanks and dots removed at both ends; "download.bin"
// when nothing, "." or ".." is left.
std::string download_local_name(std::string_view file_name);

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The scaled size of a thumbnail whose longer edge is at most `bound`
// (never enlarged; shorter edge rounded half away from zero, longer edge
// rounded down, both at least 2, and each of 4 or more made even).
PixelSize thumbnail_size(PixelSize region, std::uint32_t bound);
// The next bound when the PNG came out over 2 MiB: three quarters, not
// below 320; none when the bound is already 320 or less.
std::optional<std::uint32_t> smaller_thumbnail_bound(std::uint32_t bound);
// The region of a frame to capture: the whole frame, or the crop cut at the
// frame's edges; refused for an empty crop or an origin outside the frame.
std::expected<CropRect, std::string> thumbnail_region(PixelSize frame, const std::optional<CropRect>& crop);

}  // namespace wevi_proto::event
