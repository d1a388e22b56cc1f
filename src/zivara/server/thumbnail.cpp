#include "zivara/server/thumbnail.hpp"

#include <algorithm>
#include <thread>

#include "zivara/media/still_encoders.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::server {

std::expected<wevi_proto::event::ThumbnailFrame, std::string> capture_thumbnail_frame(
    ZivaraHostBackend& backend, const std::string& target_id, std::uint32_t bound,
    const std::optional<wevi_proto::CropRect>& crop) {
  auto frame = backend.latest_rgba_frame(target_id);
  if (!frame) {
    backend.wake_capture(target_id, 15);
    for (int i = 0; i < 12 && !frame; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      frame = backend.latest_rgba_frame(target_id);
    }
    if (!frame) return std::unexpected(std::string("no live framebuffer available yet"));
  }
  const auto w = frame->width, h = frame->height;
  // Fewer pixel bytes than the size needs count as no picture at all.
  if (w == 0 || h == 0 || !frame->pixels || !is_valid_rgba_frame(*frame->pixels, w, h))
    return std::unexpected(std::string("empty framebuffer"));
  ByteView pixels = *frame->pixels;
  std::uint32_t pw = w, ph = h;
  std::optional<RgbaImage> cut;
  if (crop) {
    auto c = crop_rgba_subrect(pixels, w, h, crop->x, crop->y, crop->width, crop->height);
    if (!c) return std::unexpected(c.error());
    cut = std::move(*c);
    pixels = cut->rgba;
    pw = cut->width;
    ph = cut->height;
  }
  const auto dhash = compute_rgba_dhash64(pixels, pw, ph);
  std::uint32_t step = std::min(std::max(pw, ph), bound);
  auto png = encode_scaled_rgba_png_bounded(pixels, pw, ph, step);
  if (!png) return std::unexpected(png.error());
  while (png->png.size() > kMaxThumbnailPng && step > 320) {
    const std::uint32_t next = std::max<std::uint32_t>(step * 3 / 4, 320);
    png = encode_scaled_rgba_png_bounded(pixels, pw, ph, next);
    if (!png) return std::unexpected(png.error());
    if (step < 428) break;
    step = next;
  }
  wevi_proto::event::ThumbnailFrame t;
  t.target_id = target_id;
  t.width = png->width;
  t.height = png->height;
  t.png_base64 = ws::base64_encode(std::span<const std::uint8_t>(png->png));
  t.source_width = w;
  t.source_height = h;
  t.frame_seq = frame->frame_seq;
  t.dhash64 = dhash;
  return t;
}

}  // namespace wevi_zivara::server
