// The PPM decoder on arbitrary bytes (held in a buffer of exactly their size, so a read past
// the input is caught): a decoded image has width x height RGBA pixels, all opaque.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/desktop_capture/frame_convert.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_desktop_ppm {

using namespace wevi_zivara_app_lib::desktop_host::platform;

WEVI_FUZZ_TARGET(fuzz_desktop_ppm)(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  const auto image = parse_ppm_p6_to_rgba(input);
  if (!image) return 0;
  if (image->width < 1 || image->width > 16384 || image->height < 1 || image->height > 16384) std::abort();
  if (image->rgba.size() != std::size_t{image->width} * image->height * 4) std::abort();
  for (std::size_t i = 3; i < image->rgba.size(); i += 4)
    if (image->rgba[i] != 255) std::abort();
  return 0;
}

}  // namespace fuzz_desktop_ppm
