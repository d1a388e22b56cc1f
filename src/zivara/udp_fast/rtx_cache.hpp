#pragma once
// The host's memory of recently sent video frames, from which single
// fragments are sent again on request: at most 32 frames, none older than
// 650 ms, under a byte budget that refills with time at a rate tied to the
// video bitrate. Not locked itself: the session slot holds it under its
// retransmission lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "zivara/rt/clock.hpp"
#include "zivara/udp_fast/datagram.hpp"

namespace wevi_zivara::udp_fast {

struct CachedSentVideoFrame {
  rt::MonoTime sent_at{};
  std::shared_ptr<const Bytes> frame;
  std::uint32_t frame_id = 0;
  std::uint16_t fragment_count = 0;
};

class UdpRtxSentCache {
 public:
  static constexpr std::size_t kCapacity = 32;
  static constexpr double kInitialRate = 524288;
  static constexpr double kInitialBudget = 262144;

  explicit UdpRtxSentCache(rt::MonoTime now) : refill_at_(now) {}

  // Frames of 0 bytes or more than 1,024 fragments are not kept.
  void record_sent_frame(std::uint32_t frame_id, std::shared_ptr<const Bytes> frame, rt::MonoTime now);

  // Writes the fragment record (frame id, index, count, bytes) into `out`
  // (at least 8 + 1,120 bytes) and returns its length; none for an unknown
  // frame, an index out of range, a frame older than 650 ms or a budget
  // that does not cover the fragment's bytes plus 8.
  std::optional<std::size_t> fetch_for_rtx(std::uint32_t frame_id, std::uint16_t index, rt::MonoTime now,
                                           std::span<std::uint8_t> out);

  // 0.35 x bitrate / 8 bytes per second, within 131,072 .. 3,145,728.
  void update_rate_from_bitrate(std::uint32_t bits_per_second);

  double rate() const { return rate_; }
  double available() const { return available_; }
  std::uint64_t refused_too_old() const { return too_old_; }
  std::uint64_t refused_no_budget() const { return no_budget_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<CachedSentVideoFrame> entries_;  // oldest first
  rt::MonoTime refill_at_;
  double rate_ = kInitialRate;
  double available_ = kInitialBudget;
  std::uint64_t too_old_ = 0;
  std::uint64_t no_budget_ = 0;
};

}  // namespace wevi_zivara::udp_fast
