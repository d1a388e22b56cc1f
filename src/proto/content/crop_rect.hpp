// A rectangle in pixels of a captured frame at its full resolution, the
// optional "crop" of the capture_thumbnail request. Every u32 value is
// accepted here, zero sizes included; the host rejects unusable ones.
//
// JSON: the four keys always written and required; also read as an array
// of exactly four elements.
#pragma once

#include <cstdint>

#include "proto/json/decl.hpp"

namespace wevi_proto {

struct CropRect {
  std::uint32_t x = 0;  // top-left corner, from the frame's left and top edges
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};
WEVI_JSON_RECORD(CropRect);

}  // namespace wevi_proto
