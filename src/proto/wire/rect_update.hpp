// The payload of a still picture sent as its changes: the rectangles of a frame that differ
// from the picture the controller holds (named by its sequence number), each as its RGBA
// pixels or, when the rectangle is one colour, as that colour alone.
//
// Layout (little-endian): base seq u32, rectangle count u16 (1..kMaxUpdateRects), then per
// rectangle x u32, y u32, width u32, height u32, form u8 (0 pixels: width x height x 4 bytes
// of RGBA follow, rows without padding; 1 one colour: 4 bytes of RGBA follow).
// Video frame codec RgbaRects carries this payload as it is; ZlibRgbaRects carries its
// length (u32) and then the payload as one zlib stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/wire/bytes.hpp"
#include "proto/wire/wrp_error.hpp"

namespace wevi_proto::wire {

inline constexpr std::size_t kMaxUpdateRects = 4096;

struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t area() const { return std::uint64_t{width} * height; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct RectPiece {
  PixelRect rect;
  bool one_colour = false;
  ByteView pixels;  // inside the decoded payload: 4 bytes when one colour, else width x height x 4
};

struct RectUpdate {
  std::uint32_t base_seq = 0;
  std::vector<RectPiece> pieces;
};

// The pixels of `r`, inside a picture of `width` pixels a row (`rgba`), are all the colour of
// its first one.
bool one_colour(ByteView rgba, std::uint32_t width, const PixelRect& r);

// Appends the payload for `rects` of a frame of width x height RGBA pixels (`rgba` holds at
// least width x height x 4 bytes); each rectangle is cut at the frame's edges and an empty one
// is left out. False, with `out` as it was, when no rectangle is left or there are too many.
bool append_rect_update(Bytes& out, std::uint32_t base_seq, ByteView rgba, std::uint32_t width, std::uint32_t height,
                        std::span<const PixelRect> rects);

// Reads a payload for a picture of width x height pixels: every rectangle non-empty and inside
// the picture, every length exact.
WrpResult<RectUpdate> decode_rect_update(ByteView payload, std::uint32_t width, std::uint32_t height);

// Lays the pieces over `rgba`, a picture of `width` pixels a row that the decoder checked them
// against.
void apply_rect_update(const RectUpdate& update, std::span<std::uint8_t> rgba, std::uint32_t width);

}  // namespace wevi_proto::wire
