// Pure frame conversions: binary PPM to RGBA, XImage rows to RGBA, a bilinear shrink to a
// largest short edge, and the 64-bit frame hash. RGBA frames are 4 bytes per pixel, rows top
// to bottom without padding, alpha 255 everywhere. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wevi_zivara_app_lib::desktop_host {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Nothing when there is nothing to shrink or the input is inconsistent (see the .cpp).
std::optional<RgbaImage> downscale_rgba_short_edge(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba, std::uint32_t max_short_edge);

// The hash that tells an unchanged frame: four 64-bit lanes over 32-byte blocks, then the tail,
// folded with the length and the size. Fed in pieces of any size (the result does not depend
// on how the bytes were cut).
class FrameHasher {
 public:
  struct Lanes {
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull, c = 0x517cc1b727220a95ull,
                  d = 0x27220a95517cc1b7ull;
  };

  void update(const std::uint8_t* data, std::size_t size);
  std::uint64_t finish(std::uint32_t width, std::uint32_t height) const;

  // For a converter that mixes each 32-byte block it writes while the block is still at hand:
  // the lanes when everything fed so far is whole blocks (else nothing), mixed with `mix` in a
  // loop of the converter's own, then handed back with the number of bytes they took.
  std::optional<Lanes> lanes_at_block_boundary() const;
  void resume(const Lanes& lanes, std::size_t bytes);
  static void mix(Lanes& l, const std::uint8_t* block) {
    l.a = (l.a ^ word(block)) * kP;
    l.b = (l.b ^ word(block + 8)) * kG;
    l.c = (l.c ^ word(block + 16)) * kP;
    l.d = (l.d ^ word(block + 24)) * kG;
  }

 private:
  static constexpr std::uint64_t kP = 0x100000001b3ull;
  static constexpr std::uint64_t kG = 0x9e3779b97f4a7c15ull;
  static std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // the platform is little-endian (x86-64)
  }

  Lanes lanes_;
  std::uint8_t pending_[32] = {};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

std::uint64_t frame_hash(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Blends a pointer image (premultiplied ARGB in the low 32 bits of each cell, as XFixes gives
// it) into the frame with its top-left at (left, top); only where it overlaps the frame.
void draw_cursor_argb(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                      const unsigned long* pixels, std::uint32_t cursor_width, std::uint32_t cursor_height,
                      std::int64_t left, std::int64_t top);

}  // namespace wevi_zivara_app_lib::desktop_host

namespace wevi_zivara_app_lib::desktop_host::platform {

struct PpmImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Binary PPM (P6), 8- or 16-bit samples; never reads past `bytes`.
std::expected<PpmImage, std::string> parse_ppm_p6_to_rgba(std::span<const std::uint8_t> bytes);

// An XImage's own description of its pixels (the green mask is not needed).
struct XImageLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_line = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint64_t red_mask = 0;
  std::uint64_t blue_mask = 0;
};

// How 32-bit rows are converted: the widest form this processor runs (AVX2, with the hash
// mixed in block by block), or the portable form every x86-64 runs. Both give the same bytes
// and the same hash; the choice is there so that tests can compare them.
enum class RowKernel { Widest, Portable };

// Converts the image into `out` (resized to width x height x 4; its allocation is kept between
// calls). False: the layout is unsupported or `data` lacks the last row; `out` is then
// unspecified. With `hash`, the converted bytes are also fed to it while they are still in the
// cache (one pass over memory).
bool swizzle_bgra_to_rgba_into(const std::uint8_t* data, std::size_t size, const XImageLayout& layout,
                               std::vector<std::uint8_t>& out, desktop_host::FrameHasher* hash = nullptr,
                               RowKernel kernel = RowKernel::Widest);

}  // namespace wevi_zivara_app_lib::desktop_host::platform
