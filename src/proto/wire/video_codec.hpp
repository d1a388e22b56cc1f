// Codecs of a video frame: the byte a video frame packet carries and the
// name a capability record or stream request writes in JSON.
#pragma once

#include <cstdint>
#include <optional>

#include "proto/json/decl.hpp"

namespace wevi_proto::wire {

// Numbered in table order (the JSON variant index of the first seven); the
// packet byte is that number plus one (see wire_byte). The last two are only
// sent to a controller whose subscription asked for changed rectangles; they
// have no JSON name and never stand in a codec list.
enum class VideoFrameCodec : std::uint8_t {
  RawRgba,          // width x height x 4 bytes of RGBA, rows without padding
  ZlibRgba,         // the RawRgba pixels as one zlib stream
  H264AnnexB,       // one H.264 access unit, Annex B byte stream
  HevcAnnexB,       // one H.265 access unit, Annex B byte stream
  Png,              // one PNG image
  ZlibRgb565,       // width x height x 2 bytes of RGB565 (LE), zlib-compressed
  ZlibRgb565Delta,  // RGB565 XOR the previous frame of the same size, zlib-compressed
  RgbaRects,        // the rectangles that changed since a named picture (rect_update.hpp)
  ZlibRgbaRects,    // the same payload, zlib-compressed behind its length
};
WEVI_JSON_ENUM(VideoFrameCodec);

// The codec's byte in a video frame packet, 1..7.
constexpr std::uint8_t wire_byte(VideoFrameCodec c) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) + 1);
}
// The codec of a byte of a codec list; nothing outside 1..7.
constexpr std::optional<VideoFrameCodec> codec_from_wire_byte(std::uint8_t b) {
  if (b < 1 || b > 7) return std::nullopt;
  return static_cast<VideoFrameCodec>(b - 1);
}
// The codec of a video frame packet's byte; nothing outside 1..9.
constexpr std::optional<VideoFrameCodec> packet_codec_from_wire_byte(std::uint8_t b) {
  if (b < 1 || b > 9) return std::nullopt;
  return static_cast<VideoFrameCodec>(b - 1);
}

}  // namespace wevi_proto::wire
