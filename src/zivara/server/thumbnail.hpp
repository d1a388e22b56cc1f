#pragma once
// The still thumbnail of a target for `capture_thumbnail`: the newest frame
// (waking the capture and waiting up to 12 × 25 ms when there is none yet),
// cropped, hashed, scaled to the size step and bounded to 2 MiB of PNG.
// Blocking: runs as one job on the blocking pool.
#include <expected>
#include <optional>
#include <string>

#include "proto/content/crop_rect.hpp"
#include "proto/event/screen_events.hpp"
#include "zivara/server/backend.hpp"

namespace wevi_zivara::server {

inline constexpr std::size_t kMaxThumbnailPng = 2'097'152;

// `bound`: the request's max_width already clamped to 120..2560.
std::expected<wevi_proto::event::ThumbnailFrame, std::string> capture_thumbnail_frame(
    ZivaraHostBackend& backend, const std::string& target_id, std::uint32_t bound,
    const std::optional<wevi_proto::CropRect>& crop);

}  // namespace wevi_zivara::server
