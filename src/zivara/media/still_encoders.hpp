// Still pictures of a target: a minimal PNG writer, a fast zlib wrapper,
// cropping, bilinear downscaling, a 64-bit perceptual hash, RGB565 change
// detection and the two builders that wrap still frames into video frame
// packets (opcode 0x10).
//
// Pure functions for a blocking worker thread: they keep no state except the
// previous RGB565 frame, which the caller passes back in. Invalid frames never
// crash; each function says what it returns for one.
//
// An RGBA frame is row-major, 4 bytes per pixel (R, G, B, A), no padding. It
// is valid when width and height are non-zero, width × height < 2^62 and the
// buffer holds at least width × height × 4 bytes (sizes computed in 64 bits).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/wire/bytes.hpp"
#include "proto/wire/rect_update.hpp"

namespace wevi_zivara::server {

using wevi_proto::wire::Bytes;
using wevi_proto::wire::ByteView;

bool is_valid_rgba_frame(ByteView rgba, std::uint32_t width, std::uint32_t height);

// Appends one PNG chunk: length (u32 big-endian), type, data, CRC-32 of type and data.
void push_png_chunk(Bytes& out, const std::array<char, 4>& type, ByteView data);

// A PNG of colour type 6 (8-bit RGBA), filter 0 on every row, one IDAT holding
// one zlib stream at level 1. Absent for an invalid frame or a compressor error.
std::optional<Bytes> encode_rgba_png(std::uint32_t width, std::uint32_t height, ByteView rgba);

// One zlib stream (RFC 1950) at level 1; empty on a compressor error.
Bytes compress_rgba_fast(ByteView bytes);

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

// The part of the frame inside the crop rectangle, cut at the frame's edges.
// Errors: "INVALID_ARGUMENT: crop width and height must be > 0",
// "COORD_OUT_OF_BOUNDS: crop origin (x, y) outside monitor WxH", "empty framebuffer".
std::expected<RgbaImage, std::string> crop_rgba_subrect(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t crop_x, std::uint32_t crop_y,
                                                        std::uint32_t crop_width, std::uint32_t crop_height);

// Bilinear downscale so that the shorter side becomes `target_short_side`
// (at least 2; sides of 4 or more rounded down to even). Nothing when the
// target is 0, not smaller than the shorter side, or the frame is invalid.
std::optional<RgbaImage> downscale_rgba_if_needed(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t target_short_side);

struct ScaledPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes png;
};

// A PNG whose longer edge is at most `max_edge` (0: no limit).
// Error: "failed to encode thumbnail PNG".
std::expected<ScaledPng, std::string> encode_scaled_rgba_png_bounded(ByteView rgba, std::uint32_t width,
                                                                     std::uint32_t height, std::uint32_t max_edge);

// High 32 bits: brightness gradients over 4 bands of 9 cells; low 32 bits: a
// colour hash over 4 bands of 8 cells. 0 for an invalid frame.
std::uint64_t compute_rgba_dhash64(ByteView rgba, std::uint32_t width, std::uint32_t height);

struct DirtyRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t changed_pixels = 0;  // saturating
  bool empty() const { return width == 0 || height == 0; }
  friend bool operator==(const DirtyRect&, const DirtyRect&) = default;
};

// Bounding box of the pixels that differ between two RGB565 frames (2 bytes
// per pixel, exactly width × height × 2 bytes each); all zero when nothing
// differs or the sizes don't fit.
DirtyRect compute_dirty_rect_rgb565(ByteView previous, ByteView current, std::uint32_t width, std::uint32_t height);

// A key-frame still packet: zlib RGBA (codec ZlibRgba) when that is smaller
// than the raw pixels, else raw RGBA; downscaled to `target_short_side` first.
// Empty for an invalid frame.
Bytes encode_video_frame_packet(ByteView rgba, std::uint32_t width, std::uint32_t height, std::uint32_t seq,
                                std::uint16_t frame_extra, std::uint32_t target_short_side);

using wevi_proto::wire::PixelRect;

// Changes covering more than this share of a frame (not counting rectangles of one colour, which
// cost a few bytes each) go out as the whole picture: past it the whole picture costs about as
// much to make and to read.
inline constexpr std::uint64_t kRectUpdateMaxShareDivisor = 4;
// More rectangles than this are sent as their bounding box (a moving picture's changed tiles
// may be several hundred).
inline constexpr std::size_t kRectUpdateMaxRects = wevi_proto::wire::kMaxUpdateRects;

// The side of the tiles a picture is compared in against the one the controller holds: small
// enough that a moving picture's changes cost few pixels beside them, large enough that a row of
// a tile is compared in one go.
inline constexpr std::uint32_t kChangeTile = 16;
// Damage rectangles looked at one by one; more are looked at as their bounding box.
inline constexpr std::size_t kMaxDamageRects = 256;

// Where `current` differs from `base` (RGBA frames of width x height each), looked for inside
// `within` only: each rectangle there is cut at the frame's edges and along a grid of
// kChangeTile-pixel tiles from the frame's corner, and each piece whose pixels differ is kept,
// trimmed to its differing columns, cut where 4 or more columns between them are the same, and
// each part trimmed to its differing rows; kept pieces that touch, side by side with the same
// rows or one above the other with the same columns, come as one rectangle (within one
// rectangle of `within`). A rectangle of `within` inside another is looked at once (rectangles
// that overlap otherwise may give pieces that overlap); more than kMaxDamageRects are looked at
// as their bounding box. Empty when nothing differs or a frame is invalid.
std::vector<PixelRect> differing_tiles(ByteView base, ByteView current, std::uint32_t width, std::uint32_t height,
                                       std::span<const PixelRect> within);

// A still packet of the frame's changes since picture `base_seq` (not a key frame): codec
// RgbaRects, or with `compress` ZlibRgbaRects when that is smaller. Empty when the changes are
// none, cover more than a quarter of the frame beside their one-colour rectangles or the frame
// is invalid: send it whole then.
Bytes encode_rect_update_packet(ByteView rgba, std::uint32_t width, std::uint32_t height, std::uint32_t seq,
                                std::uint16_t frame_extra, std::uint32_t base_seq, std::span<const PixelRect> changed,
                                bool compress);

// The previous WAN still, kept by the caller between calls.
struct WanStillState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgb565;
};

struct WanStillPacket {
  std::optional<Bytes> packet;         // none when nothing changed or the frame is invalid
  std::optional<WanStillState> state;  // the state to pass in next time
  bool unchanged = false;              // the picture equals the previous one
};

// RGB565 stills for links that pay per byte: a whole picture (ZlibRgb565,
// key frame) without a matching previous frame, else the changed rows XORed
// with the previous frame (ZlibRgb565Delta); falls back to
// encode_video_frame_packet when compression fails.
WanStillPacket encode_wan_rgb565_packet_quantized(ByteView rgba, std::uint32_t width, std::uint32_t height,
                                                  std::uint32_t seq, std::uint16_t frame_extra,
                                                  std::uint32_t target_short_side,
                                                  std::optional<WanStillState> previous);

}  // namespace wevi_zivara::server
