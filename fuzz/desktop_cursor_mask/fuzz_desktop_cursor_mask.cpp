// The cursor mask classifier on any size, hotspot and mask (also too short a mask, mask bytes
// other than 0 and 1): always a shape code 0..12, never a read outside the mask.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/desktop_capture/cursor.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_desktop_cursor_mask {

using namespace wevi_zivara_app_lib::desktop_host;

WEVI_FUZZ_TARGET(fuzz_desktop_cursor_mask)(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // Sizes up to 160 x 160 (beyond the 128 the tracker passes), hotspots anywhere around them.
  const std::int32_t w = data[0] % 161 - (data[0] > 250 ? 300 : 0), h = data[1] % 161;
  const std::int32_t hx = static_cast<std::int8_t>(data[2]) * 2, hy = static_cast<std::int8_t>(data[3]) * 2;
  const std::vector<std::uint8_t> mask(data + 4, data + size);
  const std::uint8_t shape = classify_custom_cursor_mask(w, h, hx, hy, mask);
  if (shape > kCursorHidden) std::abort();
  return 0;
}

}  // namespace fuzz_desktop_cursor_mask
