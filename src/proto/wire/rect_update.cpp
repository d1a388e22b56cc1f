#include "proto/wire/rect_update.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace wevi_proto::wire {
namespace {

constexpr std::uint8_t kFormPixels = 0;
constexpr std::uint8_t kFormOneColour = 1;
constexpr std::size_t kBaseBytes = 6;   // base seq, count
constexpr std::size_t kRectBytes = 17;  // x, y, width, height, form

}  // namespace

bool one_colour(ByteView rgba, std::uint32_t width, const PixelRect& r) {
  const std::size_t stride = std::size_t{width} * 4;
  const std::uint8_t* first = rgba.data() + r.y * stride + std::size_t{r.x} * 4;
  for (std::uint32_t y = 0; y < r.height; ++y) {
    const std::uint8_t* row = rgba.data() + (std::size_t{r.y} + y) * stride + std::size_t{r.x} * 4;
    for (std::uint32_t x = 0; x < r.width; ++x)
      if (std::memcmp(row + std::size_t{x} * 4, first, 4) != 0) return false;
  }
  return true;
}

bool append_rect_update(Bytes& out, std::uint32_t base_seq, ByteView rgba, std::uint32_t width, std::uint32_t height,
                        std::span<const PixelRect> rects) {
  std::vector<PixelRect> cut;
  for (PixelRect r : rects) {
    if (r.x >= width || r.y >= height) continue;
    r.width = std::min(r.width, width - r.x);
    r.height = std::min(r.height, height - r.y);
    if (r.width != 0 && r.height != 0) cut.push_back(r);
  }
  if (cut.empty() || cut.size() > kMaxUpdateRects) return false;
  if (rgba.size() / 4 < std::uint64_t{width} * height) return false;
  // Room for every rectangle's pixels at once: grown row by row, a picture's worth of changes
  // was moved several times over. A rectangle of one colour takes its colour alone.
  std::vector<bool> single(cut.size());
  std::uint64_t most = kBaseBytes;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    single[i] = one_colour(rgba, width, cut[i]);
    most += kRectBytes + (single[i] ? 4 : cut[i].area() * 4);
  }
  out.reserve(out.size() + static_cast<std::size_t>(most));
  append_le(out, base_seq);
  append_le(out, static_cast<std::uint16_t>(cut.size()));
  const std::size_t stride = std::size_t{width} * 4;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const PixelRect& r = cut[i];
    append_le(out, r.x);
    append_le(out, r.y);
    append_le(out, r.width);
    append_le(out, r.height);
    const std::uint8_t* first = rgba.data() + r.y * stride + std::size_t{r.x} * 4;
    if (single[i]) {
      out.push_back(kFormOneColour);
      out.insert(out.end(), first, first + 4);
      continue;
    }
    out.push_back(kFormPixels);
    for (std::uint32_t y = 0; y < r.height; ++y) {
      const std::uint8_t* row = first + std::size_t{y} * stride;
      out.insert(out.end(), row, row + std::size_t{r.width} * 4);
    }
  }
  return true;
}

WrpResult<RectUpdate> decode_rect_update(ByteView p, std::uint32_t width, std::uint32_t height) {
  if (p.size() < kBaseBytes) return protocol_fault("truncated rectangle update");
  RectUpdate u;
  u.base_seq = load_le<std::uint32_t>(p, 0);
  const std::size_t count = load_le<std::uint16_t>(p, 4);
  if (count == 0 || count > kMaxUpdateRects)
    return protocol_fault(fmt::format("rectangle count {} out of range", count));
  std::size_t at = kBaseBytes;
  for (std::size_t i = 0; i < count; ++i) {
    if (p.size() - at < kRectBytes) return protocol_fault("truncated rectangle update");
    RectPiece piece;
    PixelRect& r = piece.rect;
    r = {load_le<std::uint32_t>(p, at), load_le<std::uint32_t>(p, at + 4), load_le<std::uint32_t>(p, at + 8),
         load_le<std::uint32_t>(p, at + 12)};
    const std::uint8_t form = p[at + 16];
    at += kRectBytes;
    if (r.width == 0 || r.height == 0 || r.x >= width || r.y >= height || r.width > width - r.x ||
        r.height > height - r.y)
      return protocol_fault(
          fmt::format("rectangle {}x{} at ({}, {}) outside picture {}x{}", r.width, r.height, r.x, r.y, width, height));
    if (form != kFormPixels && form != kFormOneColour)
      return protocol_fault(fmt::format("unknown rectangle form {}", form));
    piece.one_colour = form == kFormOneColour;
    const std::uint64_t bytes = piece.one_colour ? 4 : r.area() * 4;
    if (p.size() - at < bytes) return protocol_fault("truncated rectangle pixels");
    piece.pixels = p.subspan(at, static_cast<std::size_t>(bytes));
    at += static_cast<std::size_t>(bytes);
    u.pieces.push_back(piece);
  }
  if (at != p.size()) return protocol_fault("bytes after the last rectangle");
  return u;
}

void apply_rect_update(const RectUpdate& update, std::span<std::uint8_t> rgba, std::uint32_t width) {
  const std::size_t stride = std::size_t{width} * 4;
  for (const RectPiece& piece : update.pieces) {
    const PixelRect& r = piece.rect;
    const std::size_t row_bytes = std::size_t{r.width} * 4;
    for (std::uint32_t y = 0; y < r.height; ++y) {
      std::uint8_t* dst = rgba.data() + (std::size_t{r.y} + y) * stride + std::size_t{r.x} * 4;
      if (!piece.one_colour) {
        std::memcpy(dst, piece.pixels.data() + y * row_bytes, row_bytes);
        continue;
      }
      for (std::uint32_t x = 0; x < r.width; ++x) std::memcpy(dst + std::size_t{x} * 4, piece.pixels.data(), 4);
    }
  }
}

}  // namespace wevi_proto::wire
