// Encoded video units as the backend would queue them, and the rule by which
// `latest_video_frame` picks one. This host has no native encoder (the host
// server encodes the still frames), so the queue stays empty here; the rule
// is kept pure so that it can be checked on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace wevi_zivara_app_lib::agent_host {

struct QueuedH264Unit {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint16_t header_extra = 0;
  bool keyframe = false;
  std::uint8_t codec = 0;  // 0 H.264, 1 HEVC
};

struct VideoUnitChoice {
  std::optional<QueuedH264Unit> unit;
  // A new subscriber found no key frame, or only one older than queued units:
  // the encoder should make a fresh one (the caller applies its rate limit to
  // the second case).
  bool want_keyframe = false;
  bool stale_keyframe = false;
};

// `queue` oldest first; `slot` the last key frame kept aside.
VideoUnitChoice select_video_unit(const std::deque<QueuedH264Unit>& queue, const std::optional<QueuedH264Unit>& slot,
                                  std::uint32_t after_seq);

}  // namespace wevi_zivara_app_lib::agent_host
