#include "zivara/udp_fast/rtx_cache.hpp"

#include <algorithm>

namespace wevi_zivara::udp_fast {

void UdpRtxSentCache::record_sent_frame(std::uint32_t frame_id, std::shared_ptr<const Bytes> frame, rt::MonoTime now) {
  const std::size_t n = frame ? fragment_count_of(frame->size()) : 0;
  if (n == 0 || n > kMaxFragments) return;
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back({now, std::move(frame), frame_id, static_cast<std::uint16_t>(n)});
}

std::optional<std::size_t> UdpRtxSentCache::fetch_for_rtx(std::uint32_t frame_id, std::uint16_t index, rt::MonoTime now,
                                                          std::span<std::uint8_t> out) {
  const double elapsed = now > refill_at_ ? std::chrono::duration<double>(now - refill_at_).count() : 0.0;
  refill_at_ = now;
  available_ = std::min(available_ + elapsed * rate_, std::max(0.75 * rate_, 131072.0));

  auto it = std::find_if(entries_.rbegin(), entries_.rend(), [&](const auto& e) { return e.frame_id == frame_id; });
  if (it == entries_.rend() || index >= it->fragment_count) return std::nullopt;
  if (now - it->sent_at > std::chrono::milliseconds(650)) {
    ++too_old_;
    return std::nullopt;
  }
  const Bytes& frame = *it->frame;
  const std::size_t len = fragment_length(frame.size(), index);
  const double cost = static_cast<double>(len + kFragmentRecordHeader);
  if (available_ < cost) {
    ++no_budget_;
    return std::nullopt;
  }
  if (out.size() < len + kFragmentRecordHeader) return std::nullopt;
  available_ -= cost;
  write_fragment_record(out.data(), frame_id, index, it->fragment_count,
                        ByteView(frame.data() + fragment_offset(index), len));
  return len + kFragmentRecordHeader;
}

void UdpRtxSentCache::update_rate_from_bitrate(std::uint32_t bps) {
  rate_ = std::clamp(0.35 * static_cast<double>(bps) / 8.0, 131072.0, 3145728.0);
}

}  // namespace wevi_zivara::udp_fast
