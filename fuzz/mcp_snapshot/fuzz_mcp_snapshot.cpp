// Screen snapshot inputs, chosen by the first byte:
//   0: the rest as the capture tool's arguments ("rect" read by parse_optional_crop_rect),
//      and as 32-bit sizes and rectangles for the mappings: a region of a parent snapshot
//      lands inside the parent's monitor, a rescaled one inside the new monitor, and a
//      recorded crop inside its monitor;
//   1: the rest as a frame (width, height, edge, then pixels) for encode_downscaled_rgba_png:
//      a buffer too short is refused with the capture error, any other gives a PNG that
//      libpng reads back at the announced size.
//   2: the rest as terminal output absorbed in random chunks (term_absorption.hpp).
#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/fuzz_target.hpp"
#include "term_absorption.hpp"
#include "zivara/mcp_core/snapshot.hpp"

namespace fuzz_mcp_snapshot {

namespace mc = wevi_zivara::mcp_core;
using wevi_proto::CropRect;
using wevi_proto::DisplaySize;

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | (at_ < size_ ? data_[at_++] : 0);
    return v;
  }
  const std::uint8_t* rest() const { return data_ + at_; }
  std::size_t left() const { return size_ - at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

void require(bool ok) {
  if (!ok) std::abort();
}

bool inside(const CropRect& r, std::uint32_t w, std::uint32_t h) {
  return r.width >= 1 && r.height >= 1 && r.x < w && r.y < h && std::uint64_t{r.x} + r.width <= w &&
         std::uint64_t{r.y} + r.height <= h;
}

void check_regions(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto args = nlohmann::json::parse(text, nullptr, false);
  if (!args.is_discarded()) {
    // Whatever the members hold: a rectangle exactly when the call names one.
    const bool named = args.is_object() && args.contains("rect");
    require(mc::parse_optional_crop_rect(args).has_value() == named);
  }

  Reader in(data, size);
  mc::SnapshotMeta parent;
  parent.monitor_width = std::max<std::uint32_t>(in.u32(), 1);
  parent.monitor_height = std::max<std::uint32_t>(in.u32(), 1);
  // A parent as captures record it: its crop inside its monitor.
  parent.crop_rect = mc::recorded_crop_rect(CropRect{in.u32(), in.u32(), in.u32(), in.u32()}, parent.monitor_width,
                                            parent.monitor_height);
  require(inside(parent.crop_rect, parent.monitor_width, parent.monitor_height));
  parent.snapshot_width = std::max<std::uint32_t>(in.u32(), 1);
  parent.snapshot_height = std::max<std::uint32_t>(in.u32(), 1);
  CropRect rect{in.u32(), in.u32(), in.u32(), in.u32()};
  // The capture tool refuses an origin outside the parent's image.
  rect.x %= parent.snapshot_width;
  rect.y %= parent.snapshot_height;
  const CropRect mapped = mc::map_snapshot_rect_to_monitor(parent, rect);
  require(inside(mapped, parent.monitor_width, parent.monitor_height));

  const DisplaySize to{std::max<std::uint32_t>(in.u32(), 1), std::max<std::uint32_t>(in.u32(), 1)};
  const CropRect moved = mc::rescale_crop_rect(mapped, DisplaySize{parent.monitor_width, parent.monitor_height}, to);
  require(inside(moved, to.width, to.height));
  // A rectangle of any values rescaled stays inside too.
  const CropRect any{in.u32(), in.u32(), in.u32(), in.u32()};
  const DisplaySize from{in.u32(), in.u32()};
  if (from.width != 0 && from.height != 0 && std::uint64_t{any.x} + any.width <= from.width &&
      std::uint64_t{any.y} + any.height <= from.height && any.width != 0 && any.height != 0)
    require(inside(mc::rescale_crop_rect(any, from, to), to.width, to.height));
}

void check_png(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  // Sizes up to 4,095 keep a run's memory small; the width may take any value when the
  // buffer is short.
  const std::uint32_t wide = in.u32(), high = in.u32(), edge = in.u32() % 5000;
  const bool small = (wide & 0x80000000u) == 0;
  const std::uint32_t w = small ? wide % 4096 : wide, h = small ? high % 4096 : high;
  const std::vector<std::uint8_t> pixels(in.rest(), in.rest() + in.left());
  const auto png = mc::encode_downscaled_rgba_png(pixels, w, h, edge);
  const bool enough = w != 0 && h != 0 && std::uint64_t{w} * h * 4 <= pixels.size();
  if (!enough) {
    require(!png && png.error() == mc::McpStructuredError::new_error("CAPTURE_UNAVAILABLE",
                                                                     "invalid RGBA buffer dimensions", false, false));
    return;
  }
  require(png.has_value());
  const auto expected = mc::downscaled_snapshot_size(w, h, edge);
  require(png->width == expected.width && png->height == expected.height);
  require(png->width <= w && png->height <= h && png->width >= 1 && png->height >= 1);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  require(png_image_begin_read_from_memory(&img, png->png.data(), png->png.size()) != 0);
  require(img.width == png->width && img.height == png->height);
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(img));
  require(png_image_finish_read(&img, nullptr, out.data(), 0, nullptr) != 0);
  png_image_free(&img);
  // The first pixel is the source's first pixel.
  require(std::memcmp(out.data(), pixels.data(), 4) == 0);
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_mcp_snapshot)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      check_regions(data + 1, size - 1);
      break;
    case 1:
      check_png(data + 1, size - 1);
      break;
    default:
      (void)fuzz_term_absorption(data + 1, size - 1);
      break;
  }
  return 0;
}

}  // namespace fuzz_mcp_snapshot
