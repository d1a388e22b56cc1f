// The pointer's hotspot and shape for controllers that draw it themselves: from the cursor's
// theme name through XFixes, else from the shape of its image. The X server reports every change
// of the displayed cursor; the image is fetched only after such a report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "app/desktop_host/host_env.hpp"

namespace wevi_zivara_app_lib::desktop_host {

// Shape codes: 0 arrow, 1 hand, 2 text, 3 crosshair, 4 move, 5 grabbing, 6 west-east,
// 7 north-south, 8 north-west/south-east, 9 north-east/south-west, 10 not allowed, 11 busy,
// 12 hidden, 13 drawn into the video.
inline constexpr std::uint8_t kCursorHidden = 12;
inline constexpr std::uint8_t kCursorInVideo = 13;
inline constexpr std::uint8_t kCursorUnknownName = 14;  // only from classify_xfixes_cursor_name

struct CursorShapeInfo {
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  std::uint8_t shape = 0;
  bool visible = true;
  friend bool operator==(const CursorShapeInfo&, const CursorShapeInfo&) = default;
};

// Guesses the shape of a cursor without a known name from its mask (one byte per pixel, row by
// row, non-zero where the pixel is at least a quarter opaque) and its hotspot.
std::uint8_t classify_custom_cursor_mask(std::int32_t width, std::int32_t height, std::int32_t hot_x,
                                         std::int32_t hot_y, std::span<const std::uint8_t> mask);

}  // namespace wevi_zivara_app_lib::desktop_host

namespace wevi_zivara_app_lib::desktop_host::platform {

// The shape code of an X cursor font or CSS cursor name (trimmed, any case); 14 when unknown.
std::uint8_t classify_xfixes_cursor_name(std::string_view name);

struct XFixesLib;

class CursorTracker {
 public:
  // `cursor_in_video`: the capture's setting; while set the answer is "drawn into the video".
  CursorTracker(HostEnv env, const std::atomic<bool>& cursor_in_video);
  // With the XFixes entries of `fixes` (nothing: XFixes is missing) instead of the process's.
  CursorTracker(HostEnv env, const std::atomic<bool>& cursor_in_video, const XFixesLib* fixes);
  ~CursorTracker();
  CursorTracker(const CursorTracker&) = delete;
  CursorTracker& operator=(const CursorTracker&) = delete;

  // Reads the cursor-change reports already received (no round trip); the image is fetched
  // when one arrived since the last fetch, and classified when its serial is new. Every
  // failure answers the default arrow.
  CursorShapeInfo current_cursor_shape();

 private:
  struct State;
  HostEnv env_;
  const XFixesLib* fixes_;
  const std::atomic<bool>& cursor_in_video_;
  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

// The process's tracker, steered by `process_capture().cursor_in_video`.
CursorTracker& process_cursor();

}  // namespace wevi_zivara_app_lib::desktop_host::platform
