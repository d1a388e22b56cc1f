// The XImage conversion with any layout against any buffer length: the first 24 bytes are the
// layout (width, height, bytes per line, bits per pixel, red and blue masks), the rest the
// image. A success reads only the given bytes, fills width x height opaque pixels, hashes the
// same whether fused or in a second pass, and gives the same bytes with the portable kernel.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/desktop_capture/frame_convert.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_desktop_swizzle {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;

WEVI_FUZZ_TARGET(fuzz_desktop_swizzle)(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  std::uint32_t f[4];
  std::memcpy(f, data, 16);
  XImageLayout l{f[0], f[1], f[2], f[3] % 40, 0, 0};
  std::uint32_t masks[2];
  std::memcpy(masks, data + 16, 8);
  l.red_mask = masks[0];
  l.blue_mask = masks[1];
  const std::vector<std::uint8_t> image(data + 24, data + size);
  std::vector<std::uint8_t> out;
  FrameHasher fused;
  if (!swizzle_bgra_to_rgba_into(image.data(), image.size(), l, out, &fused)) return 0;
  if (out.size() != std::uint64_t{l.width} * l.height * 4) std::abort();
  for (std::size_t i = 3; i < out.size(); i += 4)
    if (out[i] != 255) std::abort();
  if (fused.finish(l.width, l.height) != frame_hash(out, l.width, l.height)) std::abort();
  std::vector<std::uint8_t> portable;
  if (!swizzle_bgra_to_rgba_into(image.data(), image.size(), l, portable, nullptr, RowKernel::Portable) ||
      portable != out)
    std::abort();
  return 0;
}

}  // namespace fuzz_desktop_swizzle
