/*
 * Turns RGBA frames into PNGs, zlib streams, hashes, change rectangles and video packets.
 * Pixel-reading entry points first check the buffer with is_valid_rgba_frame, or compare exact
 * sizes for RGB565, so the loops after that index without further checks. Compression goes through
 * zlib_append, which shares a per-thread compressor and scratch buffer. Packet builders follow a
 * fixed order: packet_head, then the payload, then finish_packet, which needs the final size. For
 * partial updates, differing_tiles finds rectangles that encode_rect_update_packet can pack, while
 * the RGB565 path finds its own changes against the state its caller hands back.
 */
#include "zivara/media/still_encoders.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "proto/wire/video_packet.hpp"

namespace wevi_zivara::server {

namespace {

using wevi_proto::wire::VideoFrameCodec;
using wevi_proto::wire::VideoFrameHeader;

// Below 2^62 pixels, a count times 4 bytes still fits in 64 bits, so later byte sizes cannot wrap.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 62;

// Lets unique_ptr release the C handle, so each thread's compressor is freed when that thread
// ends.
struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One level-1 compressor per thread: allocating one costs more than
// compressing a small frame, and a compressor must not be shared.
libdeflate_compressor* level1_compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> c{libdeflate_alloc_compressor(1)};
  return c.get();
}

// Per-thread scratch that only grows. Fresh multi-megabyte buffers cost a
// page fault per 4 KiB on first touch, more than compressing a desktop frame.
Bytes& scratch(int which) {
  // Slot 0 holds the PNG's filtered rows and slot 1 the compressor's output. They must stay
  // separate, because encode_rgba_png passes slot 0 as input while zlib_append writes slot 1. The
  // content lasts only until the same thread next uses that slot.
  thread_local Bytes buffers[2];
  return buffers[which];
}

// Compresses `in` as one zlib stream and appends it to `out`; false on failure.
bool zlib_append(ByteView in, Bytes& out) {
  libdeflate_compressor* c = level1_compressor();
  if (c == nullptr) return false;
  Bytes& tmp = scratch(1);
  // The bound is the worst-case output size for this input, so incompressible data still fits.
  const std::size_t bound = libdeflate_zlib_compress_bound(c, in.size());
  if (tmp.size() < bound) tmp.resize(bound);
  // A result of 0 means failure. `out` is touched only after success, so on false the caller's
  // buffer is as it was, header included.
  const std::size_t n = libdeflate_zlib_compress(c, in.data(), in.size(), tmp.data(), bound);
  if (n == 0) return false;
  out.insert(out.end(), tmp.data(), tmp.data() + n);
  return true;
}

// Shifts rather than a memory copy make the byte order the same on every host: 0x00000102 becomes
// 00 00 01 02.
void put_be32(Bytes& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), b, b + 4);
}

// Overwrites four bytes that must already exist; it never grows the buffer.
void put_le32_at(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A packet of header + room for the payload: the header is written by the
// packet codec with an empty payload; the payload length field (bytes 20..23)
// is filled once the payload is in place.
Bytes packet_head(VideoFrameCodec codec, bool keyframe, std::uint32_t width, std::uint32_t height, std::uint32_t seq,
                  std::uint16_t frame_extra) {
  VideoFrameHeader h;
  h.codec = codec;
  h.keyframe = keyframe;
  h.frame_meta = frame_extra;
  h.width = width;
  h.height = height;
  h.seq = seq;
  return h.encode_with_payload({});
}

// Call this once and last: the length is derived from the packet's current size, so bytes appended
// afterwards would not be counted.
void finish_packet(Bytes& packet) {
  put_le32_at(packet, 20, static_cast<std::uint32_t>(packet.size() - wevi_proto::wire::kVideoHeaderBytes));
}

// One factor is widened before multiplying. In 32 bits, 65536 x 65536 would wrap to 0 and pass as
// a tiny frame.
std::uint64_t pixel_count(std::uint32_t width, std::uint32_t height) { return std::uint64_t{width} * height; }

}  // namespace

bool is_valid_rgba_frame(ByteView rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return false;
  const std::uint64_t px = pixel_count(width, height);
  // Dividing the buffer size instead of multiplying the pixel count keeps the test free of
  // overflow. A buffer longer than the frame is accepted, so callers that need exact bytes must
  // cut it themselves.
  return px < kMaxPixels && rgba.size() / 4 >= px;
}

void push_png_chunk(Bytes& out, const std::array<char, 4>& type, ByteView data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  // Remembers where the type begins, because the CRC covers type and data but not the length
  // before them. Both are appended first so that the CRC can run over one contiguous range.
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const std::uint32_t crc = libdeflate_crc32(0, out.data() + type_at, out.size() - type_at);
  put_be32(out, crc);
}

std::optional<Bytes> encode_rgba_png(std::uint32_t width, std::uint32_t height, ByteView rgba) {
  if (!is_valid_rgba_frame(rgba, width, height)) return std::nullopt;
  const std::size_t row = std::size_t{width} * 4;
  Bytes& filtered = scratch(0);
  // Each row grows by one byte for its filter type: a 2x2 frame has 8-byte rows and needs 2 x 9 =
  // 18 bytes.
  const std::size_t filtered_size = static_cast<std::size_t>(height) * (row + 1);
  if (filtered.size() < filtered_size) filtered.resize(filtered_size);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* dst = filtered.data() + static_cast<std::size_t>(y) * (row + 1);
    dst[0] = 0;  // filter type None
    std::memcpy(dst + 1, rgba.data() + static_cast<std::size_t>(y) * row, row);
  }
  Bytes idat;
  // The view is limited to filtered_size because the scratch buffer may be longer and still hold
  // rows of an earlier, larger frame.
  if (!zlib_append(ByteView(filtered.data(), filtered_size), idat)) return std::nullopt;

  Bytes out;
  // Sizes are the 8-byte signature, 25 for IHDR (12 of framing and 13 of data), 12 of framing
  // around the IDAT data, and 12 for the empty IEND.
  out.reserve(8 + 25 + 12 + idat.size() + 12);
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  out.insert(out.end(), kSignature, kSignature + 8);
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, filter 0, no interlace
  push_png_chunk(out, {'I', 'H', 'D', 'R'}, ihdr);
  push_png_chunk(out, {'I', 'D', 'A', 'T'}, idat);
  push_png_chunk(out, {'I', 'E', 'N', 'D'}, {});
  return out;
}

// Any bytes will do, since no frame check is made. Empty input still yields a short, non-empty
// zlib stream, so an empty result stands for failure alone.
Bytes compress_rgba_fast(ByteView bytes) {
  Bytes out;
  if (!zlib_append(bytes, out)) return {};
  return out;
}

std::expected<RgbaImage, std::string> crop_rgba_subrect(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t crop_x, std::uint32_t crop_y,
                                                        std::uint32_t crop_width, std::uint32_t crop_height) {
  if (crop_width == 0 || crop_height == 0)
    return std::unexpected(std::string("INVALID_ARGUMENT: crop width and height must be > 0"));
  // This check must come before the subtractions below, which are unsigned and would wrap for an
  // origin past the edge. It also turns away a frame with a zero side, since no origin lies inside
  // it.
  if (crop_x >= width || crop_y >= height)
    return std::unexpected(
        fmt::format("COORD_OUT_OF_BOUNDS: crop origin ({}, {}) outside monitor {}x{}", crop_x, crop_y, width, height));
  if (!is_valid_rgba_frame(rgba, width, height)) return std::unexpected(std::string("empty framebuffer"));
  RgbaImage out;
  // The room left is compared with the requested size, so crop_x + crop_width is never formed and
  // cannot overflow. With width 100, crop_x 90 and crop_width 50 the result is 10 columns wide.
  out.width = std::max<std::uint32_t>(std::min(width - crop_x, crop_width), 1);
  out.height = std::max<std::uint32_t>(std::min(height - crop_y, crop_height), 1);
  const std::size_t src_row = std::size_t{width} * 4;
  const std::size_t dst_row = std::size_t{out.width} * 4;
  out.rgba.resize(dst_row * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y)
    std::memcpy(out.rgba.data() + y * dst_row, rgba.data() + (crop_y + y) * src_row + std::size_t{crop_x} * 4, dst_row);
  return out;
}

std::optional<RgbaImage> downscale_rgba_if_needed(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t target_short_side) {
  if (target_short_side == 0 || target_short_side >= std::min(width, height)) return std::nullopt;
  if (!is_valid_rgba_frame(rgba, width, height)) return std::nullopt;
  // The shorter side gets the target and the longer one follows in proportion, rounded down:
  // 1366x768 with target 500 gives 1366 * 500 / 768 = 889, which the evening step below turns into
  // 888.
  const std::uint64_t e = std::max<std::uint32_t>(target_short_side, 2);
  std::uint64_t nw, nh;
  if (height < width) {
    nh = e;
    nw = std::max<std::uint64_t>(std::uint64_t{width} * e / height, 2);
  } else {
    nw = e;
    nh = std::max<std::uint64_t>(std::uint64_t{height} * e / width, 2);
  }
  // Clearing the lowest bit makes the side even; sides of 2 and 3 are left alone.
  if (nw >= 4) nw &= ~std::uint64_t{1};
  if (nh >= 4) nh &= ~std::uint64_t{1};

  struct Tap {
    std::uint32_t i0, i1, w;  // source index pair and weight of the second (0..255)
  };
  // Maps each output pixel's centre to a source position in 1/256 pixel steps, (o + 1/2) * src /
  // dst - 1/2, in integers only. For src 4 and dst 2, o = 0 gives f = (512 - 256) / 2 = 128,
  // halfway between pixels 0 and 1; o = 1 gives f = 640, halfway between pixels 2 and 3.
  const auto taps = [](std::uint64_t src, std::uint64_t dst) {
    std::vector<Tap> t(dst);
    for (std::uint64_t o = 0; o < dst; ++o) {
      const std::uint64_t num = src * 128 * (2 * o + 1);  // (o*256 + 128) * src
      const std::uint64_t sub = dst * 128;
      // The values are unsigned, so a position before the first pixel's centre is held at 0
      // instead of wrapping.
      const std::uint64_t f = (num > sub ? num - sub : 0) / dst;
      // Both indexes are capped at the last source pixel, so at the far edge the pair may name the
      // same pixel twice and the blend reads nothing outside the frame.
      const std::uint64_t i0 = std::min<std::uint64_t>(f >> 8, src - 1);
      t[o] = {static_cast<std::uint32_t>(i0), static_cast<std::uint32_t>(std::min<std::uint64_t>(i0 + 1, src - 1)),
              static_cast<std::uint32_t>(f & 255)};
    }
    return t;
  };
  // Column and row positions don't depend on each other, so they are worked out once per axis
  // instead of once per pixel.
  const std::vector<Tap> xs = taps(width, nw);
  const std::vector<Tap> ys = taps(height, nh);

  RgbaImage out;
  out.width = static_cast<std::uint32_t>(nw);
  out.height = static_cast<std::uint32_t>(nh);
  out.rgba.resize(nw * nh * 4);
  const std::size_t src_row = std::size_t{width} * 4;
  std::uint8_t* dst = out.rgba.data();
  for (const Tap& ty : ys) {
    const std::uint8_t* r0 = rgba.data() + ty.i0 * src_row;
    const std::uint8_t* r1 = rgba.data() + ty.i1 * src_row;
    const std::uint32_t wy = ty.w, iy = 256 - ty.w;
    for (const Tap& tx : xs) {
      const std::uint32_t wx = tx.w, ix = 256 - tx.w;
      // Each pair of weights adds up to 256, so the four products add up to 65536. Adding 32768
      // before the shift by 16 rounds to nearest, and even four values of 255 stay within 32 bits
      // and give 255 again.
      const std::uint32_t w00 = ix * iy, w10 = wx * iy, w01 = ix * wy, w11 = wx * wy;
      const std::uint8_t* p00 = r0 + std::size_t{tx.i0} * 4;
      const std::uint8_t* p10 = r0 + std::size_t{tx.i1} * 4;
      const std::uint8_t* p01 = r1 + std::size_t{tx.i0} * 4;
      const std::uint8_t* p11 = r1 + std::size_t{tx.i1} * 4;
      for (int c = 0; c < 3; ++c)
        dst[c] = static_cast<std::uint8_t>((p00[c] * w00 + p10[c] * w10 + p01[c] * w01 + p11[c] * w11 + 32768) >> 16);
      // Alpha is not blended: a scaled picture is always opaque, whatever the source held.
      dst[3] = 255;
      dst += 4;
    }
  }
  return out;
}

std::expected<ScaledPng, std::string> encode_scaled_rgba_png_bounded(ByteView rgba, std::uint32_t width,
                                                                     std::uint32_t height, std::uint32_t max_edge) {
  const std::uint32_t longer = std::max(width, height);
  std::optional<RgbaImage> scaled;
  // In landscape the target is max_edge times height over width, rounded to nearest: 1920x1080 at
  // 480 gives 270, and the downscaler then derives a width of 480.
  if (max_edge != 0 && max_edge < longer) {
    // The short-side target comes from the height whatever the orientation
    // (1080x1920 at 800 gives 800x1422).
    const std::uint64_t target = (std::uint64_t{height} * max_edge * 2 + longer) / (2 * std::uint64_t{longer});
    scaled =
        downscale_rgba_if_needed(rgba, width, height, static_cast<std::uint32_t>(std::max<std::uint64_t>(target, 2)));
  }
  // No scaled picture means either that none was needed or that the frame is invalid. Both go on
  // with the original, and encode_rgba_png turns down the invalid one, which becomes the error
  // below.
  const std::uint32_t w = scaled ? scaled->width : width;
  const std::uint32_t h = scaled ? scaled->height : height;
  std::optional<Bytes> png = scaled ? encode_rgba_png(w, h, scaled->rgba) : encode_rgba_png(w, h, rgba);
  if (!png) return std::unexpected(std::string("failed to encode thumbnail PNG"));
  return ScaledPng{w, h, std::move(*png)};
}

namespace {

struct Band {
  std::uint32_t y0, y1;
};

// Quarter `b` (0..3) of the rows, never empty for a height of at least 1. Height 10 gives 0-2,
// 2-5, 5-7 and 7-10. With fewer than 4 rows, bands repeat rows: height 2 gives 0-1, 0-1, 1-2 and
// 1-2.
Band band_of(std::uint32_t height, std::uint32_t b) {
  const std::uint32_t y0 = std::min<std::uint64_t>(height - 1, std::uint64_t{height} * b / 4);
  const std::uint32_t y1 =
      std::min<std::uint64_t>(height, std::max<std::uint64_t>(std::uint64_t{height} * (b + 1) / 4, y0 + 1));
  return {y0, y1};
}

struct Span {
  std::uint32_t x0, x1;
};

// The same split for columns, into `cells` parts. When the frame has fewer columns than cells,
// neighbouring cells share a column rather than being empty.
Span cell_of(std::uint32_t width, std::uint32_t i, std::uint32_t cells) {
  const std::uint32_t x0 = std::min<std::uint64_t>(width - 1, std::uint64_t{width} * i / cells);
  const std::uint32_t x1 =
      std::min<std::uint64_t>(width, std::max<std::uint64_t>(std::uint64_t{width} * (i + 1) / cells, x0 + 1));
  return {x0, x1};
}

}  // namespace

std::uint64_t compute_rgba_dhash64(ByteView rgba, std::uint32_t width, std::uint32_t height) {
  if (!is_valid_rgba_frame(rgba, width, height)) return 0;
  const std::size_t row = std::size_t{width} * 4;
  const auto px = [&](std::uint32_t x, std::uint32_t y) { return rgba.data() + y * row + std::size_t{x} * 4; };

  std::uint32_t high = 0;
  for (std::uint32_t b = 0; b < 4; ++b) {
    const Band band = band_of(height, b);
    std::uint64_t cell[9] = {};
    if (band.y1 > band.y0) {
      // The steps limit the work to at most 7 sampled rows and 7 sampled columns per cell, however
      // large the frame is.
      const std::uint32_t ystep = std::max<std::uint32_t>((band.y1 - band.y0) / 4, 1);
      for (std::uint32_t i = 0; i < 9; ++i) {
        const Span s = cell_of(width, i, 9);
        const std::uint32_t xstep = std::max<std::uint32_t>((s.x1 - s.x0) / 4, 1);
        std::uint64_t sum = 0, n = 0;
        for (std::uint32_t y = band.y0; y < band.y1; y += ystep)
          for (std::uint32_t x = s.x0; x < s.x1; x += xstep) {
            const std::uint8_t* p = px(x, y);
            // Integer brightness with weights 2, 5 and 1 out of 8 for red, green and blue; white
            // gives 2040 >> 3 = 255.
            sum += (2u * p[0] + 5u * p[1] + p[2]) >> 3;
            ++n;
          }
        cell[i] = n ? sum / n : 0;
      }
    }
    // Nine cells give eight neighbour comparisons, with a 1 where the picture gets brighter to the
    // right. The top band ends up in the highest byte and its leftmost pair in the highest bit.
    // Equal neighbours give 0, so a flat picture has an all-zero upper half.
    for (std::uint32_t i = 0; i < 8; ++i) high = (high << 1) | (cell[i] < cell[i + 1] ? 1u : 0u);
  }

  std::uint32_t low = 0;
  for (std::uint32_t b = 0; b < 4; ++b) {
    const Band band = band_of(height, b);
    if (band.y1 <= band.y0) {
      low = (low << 8) | 0xFF;
      continue;
    }
    const std::uint32_t ystep = std::max<std::uint32_t>((band.y1 - band.y0) / 8, 1);
    for (std::uint32_t i = 0; i < 8; ++i) {
      const Span s = cell_of(width, i, 8);
      const std::uint32_t xstep = std::max<std::uint32_t>((s.x1 - s.x0) / 8, 1);
      // Every cell starts from the same value, so its bit depends only on its own sampled pixels
      // and their order.
      std::uint32_t v = 0x7F4A7C15u;
      for (std::uint32_t y = band.y0; y < band.y1; y += ystep)
        for (std::uint32_t x = s.x0; x < s.x1; x += xstep) {
          const std::uint8_t* p = px(x, y);
          // Keeps the top 5 bits of each channel, so a change confined to the low 3 bits doesn't
          // alter the hash. For example (255, 0, 8) packs to 31 << 10 | 0 | 1 = 31745.
          const std::uint32_t q = ((p[0] >> 3u) << 10) | ((p[1] >> 3u) << 5) | (p[2] >> 3u);
          v = (v ^ q) * 435u;
        }
      // The cell's bit is the highest bit of `v` XORed with its lowest.
      low = (low << 1) | ((v ^ (v >> 31)) & 1u);
    }
  }
  return (std::uint64_t{high} << 32) | low;
}

DirtyRect compute_dirty_rect_rgb565(ByteView previous, ByteView current, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  const std::uint64_t bytes = pixel_count(width, height) * 2;
  if (previous.size() != bytes || current.size() != bytes) return {};
  const std::size_t row = std::size_t{width} * 2;
  // The edges start inverted so that the first differing pixel sets them all. They mean nothing
  // until `count` is above 0, which is checked before they are used.
  std::uint32_t left = width, right = 0, top = height, bottom = 0;
  std::uint64_t count = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* a = previous.data() + y * row;
    const std::uint8_t* b = current.data() + y * row;
    // Most rows of a desktop don't change: one vectorised compare skips them.
    if (std::memcmp(a, b, row) == 0) continue;
    top = std::min(top, y);
    bottom = y;
    std::size_t i = 0;
    // Four pixels at a time; a differing word is then looked at pixel by pixel.
    for (; i + 8 <= row; i += 8) {
      // Copying into words avoids unaligned access, as a row may start at any address.
      std::uint64_t wa, wb;
      std::memcpy(&wa, a + i, 8);
      std::memcpy(&wb, b + i, 8);
      if (wa == wb) continue;
      for (std::size_t k = i; k < i + 8; k += 2) {
        if (a[k] == b[k] && a[k + 1] == b[k + 1]) continue;
        const auto x = static_cast<std::uint32_t>(k / 2);
        left = std::min(left, x);
        right = std::max(right, x);
        ++count;
      }
    }
    // Handles the up to three pixels left when the width is not a multiple of 4: at width 10 the
    // words cover pixels 0-7, and this loop checks 8 and 9.
    for (; i < row; i += 2) {
      if (a[i] == b[i] && a[i + 1] == b[i + 1]) continue;
      const auto x = static_cast<std::uint32_t>(i / 2);
      left = std::min(left, x);
      right = std::max(right, x);
      ++count;
    }
  }
  if (count == 0) return {};
  // `right` and `bottom` are the last differing column and row, inclusive, hence the + 1.
  return {left, top, right - left + 1, bottom - top + 1,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX))};
}

Bytes encode_video_frame_packet(ByteView rgba, std::uint32_t width, std::uint32_t height, std::uint32_t seq,
                                std::uint16_t frame_extra, std::uint32_t target_short_side) {
  // `scaled` has to live until the packet is built, because `rgba` is pointed at its pixels below.
  std::optional<RgbaImage> scaled = downscale_rgba_if_needed(rgba, width, height, target_short_side);
  if (scaled) {
    rgba = scaled->rgba;
    width = scaled->width;
    height = scaled->height;
  }
  if (!is_valid_rgba_frame(rgba, width, height)) return {};
  // Cuts off bytes beyond the last pixel, so that the payload matches the size given in the
  // header.
  const ByteView pixels = rgba.first(static_cast<std::size_t>(pixel_count(width, height) * 4));
  Bytes packet = packet_head(VideoFrameCodec::ZlibRgba, true, width, height, seq, frame_extra);
  const std::size_t head = packet.size();
  // The packet is rebuilt from a new header because the compressed bytes may already have been
  // appended, and because the codec in the header changes.
  if (!zlib_append(pixels, packet) || packet.size() - head >= pixels.size()) {
    packet = packet_head(VideoFrameCodec::RawRgba, true, width, height, seq, frame_extra);
    packet.insert(packet.end(), pixels.begin(), pixels.end());
  }
  finish_packet(packet);
  return packet;
}

namespace {

// What differs in one tile of a row of tiles: its differing columns as bits (bit i: the tile's
// column i) and its differing rows [first_row, end_row); `columns` 0 when nothing differs.
struct TileChange {
  std::uint32_t columns = 0;
  // Rows of the frame, unlike the index into `rows`, and meaningful only when `columns` is not 0.
  std::uint32_t first_row = 0, end_row = 0;
  std::array<std::uint16_t, kChangeTile> rows{};  // each row's differing columns, from the row of tiles' top
};

// Differing columns of a tile this far apart or more go as rectangles of their own: the
// unchanged pixels between narrower ones cost about as much as another rectangle's 17-byte head.
constexpr std::uint32_t kColumnGap = 4;

// The rectangles of tile `c` whose left column is `x0` in a row of tiles from `y0`: its differing
// columns in runs (runs closer than kColumnGap together), each with the rows where they differ.
template <typename Emit>
void tile_pieces(const TileChange& c, std::uint32_t x0, std::uint32_t y0, Emit&& emit) {
  // Each pass takes the lowest run and clears it. With columns 0-2, 4, 9 and 10 set, the run 0-2
  // takes in 4 (a gap of 1) but stops before 9 (a gap of 4), giving one piece for columns 0-4 and
  // one for 9-10.
  for (std::uint32_t bits = c.columns; bits != 0;) {
    const auto lo = static_cast<std::uint32_t>(std::countr_zero(bits));
    auto hi = lo + static_cast<std::uint32_t>(std::countr_one(bits >> lo));
    while ((bits >> hi) != 0) {
      const auto next = hi + static_cast<std::uint32_t>(std::countr_zero(bits >> hi));
      if (next - hi >= kColumnGap) break;
      hi = next + static_cast<std::uint32_t>(std::countr_one(bits >> next));
    }
    // The mask covers all columns from lo up to hi, including equal ones inside bridged gaps.
    const std::uint32_t run = ((1u << hi) - 1) & ~((1u << lo) - 1);
    // `y0` must be the top that compare_tile_row was given, since `rows` is indexed from there.
    // The trimming loops need no bounds: column lo is in the run and differs in at least one row
    // between them.
    std::uint32_t first = c.first_row - y0, end = c.end_row - y0;
    while ((c.rows[first] & run) == 0) ++first;
    while ((c.rows[end - 1] & run) == 0) --end;
    emit(PixelRect{x0 + lo, y0 + first, hi - lo, end - first});
    bits &= ~run;
  }
}

// Which of `n` (at most kChangeTile) pixels differ, as bits: one compare per pixel without
// branches.
[[gnu::always_inline]] inline std::uint32_t pixel_bits(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
  std::uint32_t bits = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Whole pixels are compared, so a difference in alpha alone counts as a change.
    std::uint32_t pa, pb;
    std::memcpy(&pa, a + 4 * i, 4);
    std::memcpy(&pb, b + 4 * i, 4);
    bits |= static_cast<std::uint32_t>(pa != pb) << i;
  }
  return bits;
}

// A whole tile, the common case, is asked with the constant width, which the compiler turns
// into vector compares.
inline std::uint32_t differing_pixels(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
  return n == kChangeTile ? pixel_bits(a, b, kChangeTile) : pixel_bits(a, b, n);
}

// Whether a whole tile's row is the same in both: eight 64-bit words compared at once (the
// library's compare, a call per tile row, cost more than the compare itself).
inline bool same_tile_row(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i < kChangeTile * 4; i += 8) {
    std::uint64_t wa, wb;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    differ |= wa ^ wb;
  }
  return differ == 0;
}

// Compares rows [y0, y1) of columns [x0, x_end) of two frames of `width` tile by tile (tiles of
// kChangeTile from the frame's corner; the first and last may be cut by x0 and x_end), row after
// row so that both frames are read in memory order, a tile's row of equal pixels found by one
// compare of its words.
void compare_tile_row(const std::uint8_t* base, const std::uint8_t* current, std::uint32_t width, std::uint32_t x0,
                      std::uint32_t x_end, std::uint32_t y0, std::uint32_t y1, std::vector<TileChange>& tiles) {
  // Needs x0 < x_end. Columns 10 to 39 give 39/16 - 10/16 + 1 = 3 tiles: 10-15, 16-31 and 32-39.
  // Assigning also clears what the previous row of tiles left behind.
  tiles.assign((x_end - 1) / kChangeTile - x0 / kChangeTile + 1, TileChange{});
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* a = base + y * stride;
    const std::uint8_t* b = current + y * stride;
    TileChange* tile = tiles.data();
    for (std::uint32_t x = x0; x < x_end; ++tile) {
      const std::uint32_t next = std::min(x_end, (x / kChangeTile + 1) * kChangeTile);
      const std::size_t at = std::size_t{x} * 4;
      // The word compare reads a full 64 bytes, so it is used only for tiles of full width; tiles
      // cut at either end go straight to the pixel compare.
      if (!(next - x == kChangeTile && same_tile_row(a + at, b + at)))
        if (const std::uint32_t bits = differing_pixels(a + at, b + at, next - x)) {
          // Has to precede the update of `columns`, whose 0 marks that no earlier row differed.
          if (tile->columns == 0) tile->first_row = y;
          tile->columns |= bits;
          tile->end_row = y + 1;
          // The index stays in range because the caller never passes rows that cross a tile
          // boundary. Bit 0 is the column where this piece starts, which in a cut first tile is x0
          // and not the grid line.
          tile->rows[y - y0] = static_cast<std::uint16_t>(bits);
        }
      x = next;
    }
  }
}

}  // namespace

std::vector<PixelRect> differing_tiles(ByteView base, ByteView current, std::uint32_t width, std::uint32_t height,
                                       std::span<const PixelRect> within) {
  std::vector<PixelRect> out;
  if (!is_valid_rgba_frame(base, width, height) || !is_valid_rgba_frame(current, width, height)) return out;
  // Damage of several rounds repeats itself: a rectangle inside another is looked at once, and
  // past kMaxDamageRects of them their bounding box is looked at instead.
  auto inside = [](const PixelRect& a, const PixelRect& b) {  // a in b
    return a.x >= b.x && a.y >= b.y && std::uint64_t{a.x} + a.width <= std::uint64_t{b.x} + b.width &&
           std::uint64_t{a.y} + a.height <= std::uint64_t{b.y} + b.height;
  };
  std::vector<PixelRect> looked;
  if (within.size() > kMaxDamageRects) {
    std::uint64_t left = width, top = height, right = 0, bottom = 0;
    for (const PixelRect& r : within) {
      left = std::min<std::uint64_t>(left, r.x);
      top = std::min<std::uint64_t>(top, r.y);
      // The far edges are added in 64 bits, so a rectangle reaching past the 32-bit range doesn't
      // wrap before it is cut to the frame.
      right = std::max(right, std::uint64_t{r.x} + r.width);
      bottom = std::max(bottom, std::uint64_t{r.y} + r.height);
    }
    right = std::min<std::uint64_t>(right, width);
    bottom = std::min<std::uint64_t>(bottom, height);
    if (left < right && top < bottom)
      looked.push_back({static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                        static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)});
  } else {
    for (std::size_t i = 0; i < within.size(); ++i) {
      bool covered = false;
      // Of equal rectangles the first one stays, because a later one is covered only by an earlier
      // twin. Without the index test, twins would cover each other and both would be dropped.
      for (std::size_t j = 0; j < within.size() && !covered; ++j)
        covered = j != i && inside(within[i], within[j]) && (within[i] != within[j] || j < i);
      if (!covered) looked.push_back(within[i]);
    }
  }
  for (const PixelRect& r : looked) {
    if (r.x >= width || r.y >= height || r.width == 0 || r.height == 0) continue;
    const auto x_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, width));
    const auto y_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, height));
    std::vector<std::size_t> above, here;  // in `out`: the last row of tiles' rectangles, this one's
    // A rectangle of this row of tiles goes on one of the row above that it continues downwards.
    auto keep = [&](const PixelRect& k) {
      for (const std::size_t i : above) {
        PixelRect& u = out[i];
        // Joins only when left edge, width and touching rows all match, so the union is an exact
        // rectangle and takes in no unchanged pixels. Positions in `out` are stored instead of
        // pointers, since push_back may move its elements.
        if (u.x == k.x && u.width == k.width && u.y + u.height == k.y) {
          u.height += k.height;
          here.push_back(i);
          return;
        }
      }
      here.push_back(out.size());
      out.push_back(k);
    };
    std::vector<TileChange> tiles;
    for (std::uint32_t y0 = r.y, y1 = 0; y0 < y_end; y0 = y1) {
      // The first step may be short so that the rest follow the grid: from row 10 the steps end at
      // 16, 32 and so on.
      y1 = std::min(y_end, (y0 / kChangeTile + 1) * kChangeTile);
      compare_tile_row(base.data(), current.data(), width, r.x, x_end, y0, y1, tiles);
      std::optional<PixelRect> run;  // the kept pieces next to each other so far
      // Steps exactly as compare_tile_row does, which keeps `t` on the tile that starts at x0.
      for (std::uint32_t x0 = r.x, t = 0; x0 < x_end; x0 = (x0 / kChangeTile + 1) * kChangeTile, ++t) {
        const TileChange& c = tiles[t];
        if (c.columns == 0) {
          if (run) keep(*std::exchange(run, std::nullopt));
          continue;
        }
        tile_pieces(c, x0, y0, [&](const PixelRect& piece) {
          // Pieces merge sideways only when their rows are identical and they touch. Two pieces of
          // one tile are never joined here, because at least kColumnGap columns lie between them.
          if (run && run->y == piece.y && run->height == piece.height && run->x + run->width == piece.x) {
            run->width += piece.width;
          } else {
            if (run) keep(*run);
            run = piece;
          }
        });
      }
      if (run) keep(*run);
      // Only rectangles added or extended in this row of tiles can grow in the next one. A row
      // without changes leaves the list empty and so ends them all.
      above = std::exchange(here, {});
    }
  }
  return out;
}

Bytes encode_rect_update_packet(ByteView rgba, std::uint32_t width, std::uint32_t height, std::uint32_t seq,
                                std::uint16_t frame_extra, std::uint32_t base_seq, std::span<const PixelRect> changed,
                                bool compress) {
  if (!is_valid_rgba_frame(rgba, width, height) || changed.empty()) return {};
  std::uint64_t area = 0;
  std::uint32_t left = width, top = height, right = 0, bottom = 0;
  for (const PixelRect& r : changed) {
    area += r.area();
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  const PixelRect bounds{left, top, right - left, bottom - top};
  std::span<const PixelRect> rects = changed;
  if (changed.size() > kRectUpdateMaxRects) {
    // `bounds` is declared outside this block because the span refers to it until the packet is
    // written.
    rects = std::span(&bounds, 1);
    area = bounds.area();
  }
  // A rectangle of one colour costs a few bytes whatever its size: only the others count.
  if (area * kRectUpdateMaxShareDivisor > pixel_count(width, height)) {
    // The first total counts every rectangle and reads no pixels. Only when it is over the limit
    // are pixels examined to leave out the one-colour rectangles. For 1920x1080 the limit is
    // 518400 counted pixels.
    area = 0;
    for (PixelRect r : rects) {
      if (r.x >= width || r.y >= height) continue;
      // `r` is a copy, so cutting it to the frame for the colour check doesn't change the
      // rectangles that are sent.
      r.width = std::min(r.width, width - r.x);
      r.height = std::min(r.height, height - r.y);
      if (!wevi_proto::wire::one_colour(rgba, width, r)) area += r.area();
    }
    if (area * kRectUpdateMaxShareDivisor > pixel_count(width, height)) return {};
  }
  Bytes packet = packet_head(VideoFrameCodec::RgbaRects, false, width, height, seq, frame_extra);
  const std::size_t head = packet.size();
  if (!wevi_proto::wire::append_rect_update(packet, base_seq, rgba, width, height, rects)) return {};
  if (compress) {
    const ByteView payload = ByteView(packet).subspan(head);
    Bytes zipped = packet_head(VideoFrameCodec::ZlibRgbaRects, false, width, height, seq, frame_extra);
    // The compressed form puts the payload's uncompressed length, as 32 bits, ahead of the zlib
    // stream. Those 4 bytes count in the size comparison below.
    wevi_proto::wire::append_le(zipped, static_cast<std::uint32_t>(payload.size()));
    // `payload` is a view into `packet`, so `packet` may be replaced only once compression has
    // finished. If compressing fails or saves nothing, the plain packet is kept.
    if (zlib_append(payload, zipped) && zipped.size() < packet.size()) packet = std::move(zipped);
  }
  finish_packet(packet);
  return packet;
}

WanStillPacket encode_wan_rgb565_packet_quantized(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t seq, std::uint16_t frame_extra,
                                                  std::uint32_t target_short_side,
                                                  std::optional<WanStillState> previous) {
  std::optional<RgbaImage> scaled = downscale_rgba_if_needed(rgba, width, height, target_short_side);
  if (scaled) {
    rgba = scaled->rgba;
    width = scaled->width;
    height = scaled->height;
  }
  // Hands the caller's reference back unchanged, so one invalid frame doesn't force the next one
  // to be a whole picture.
  if (!is_valid_rgba_frame(rgba, width, height)) return {std::nullopt, std::move(previous), false};

  const std::size_t px = static_cast<std::size_t>(pixel_count(width, height));
  WanStillState state{width, height, Bytes(px * 2)};
  for (std::size_t i = 0; i < px; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    // Packs 5, 6 and 5 bits, stored low byte first: (255, 128, 8) becomes 0xF800 | 0x0400 | 1 =
    // 0xFC01, stored as 01 FC.
    const auto v = static_cast<std::uint16_t>(((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3));
    state.rgb565[2 * i] = static_cast<std::uint8_t>(v);
    state.rgb565[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }

  // A delta only makes sense against a picture of the same size, so a changed resolution or
  // scaling target leads to a new key frame.
  const bool has_reference = previous && previous->width == width && previous->height == height &&
                             previous->rgb565.size() == state.rgb565.size();
  Bytes delta;
  ByteView payload = state.rgb565;
  VideoFrameCodec codec = VideoFrameCodec::ZlibRgb565;
  if (has_reference) {
    const DirtyRect d = compute_dirty_rect_rgb565(previous->rgb565, state.rgb565, width, height);
    // The comparison runs on the reduced colours, so a change lost in the dropped bits counts as
    // none: red going from 8 to 15 is 1 both times.
    if (d.empty()) return {std::nullopt, std::move(state), true};
    // Rows outside the changed range stay zero, which means "same as before" in an XOR picture and
    // compresses to very little. The payload still has the size of a full frame.
    delta.assign(state.rgb565.size(), 0);
    const std::size_t row = std::size_t{width} * 2;
    const std::size_t end = std::min<std::size_t>(std::size_t{d.y} + d.height, height);
    for (std::size_t y = d.y; y < end; ++y)
      for (std::size_t i = y * row; i < (y + 1) * row; ++i) delta[i] = previous->rgb565[i] ^ state.rgb565[i];
    payload = delta;
    codec = VideoFrameCodec::ZlibRgb565Delta;
  }

  // `payload` may point into `state`, so `state` is moved out only in the return statements, after
  // compression.
  Bytes packet = packet_head(codec, !has_reference, width, height, seq, frame_extra);
  if (!zlib_append(payload, packet)) {
    // The target is 0 because `rgba` and the sizes already describe the scaled picture.
    return {encode_video_frame_packet(rgba, width, height, seq, frame_extra, 0), std::move(state), false};
  }
  finish_packet(packet);
  return {std::move(packet), std::move(state), false};
}

}  // namespace wevi_zivara::server
