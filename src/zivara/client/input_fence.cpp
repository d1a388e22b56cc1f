#include "zivara/client/input_fence.hpp"

#include <algorithm>

namespace wevi_zivara::client {

void InputOrderFence::written(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  written_ += n;
}

void InputOrderFence::ping_written() {
  std::lock_guard lock(mutex_);
  written_at_ping_[pings_ % kUnansweredPings] = written_;
  ++pings_;
}

void InputOrderFence::pong_received() {
  std::lock_guard lock(mutex_);
  // A Pong no Ping asked for proves nothing.
  if (pongs_ >= pings_) return;
  const std::uint64_t k = pongs_++;
  if (pings_ - k > kUnansweredPings) return;  // its count was overwritten by a newer Ping's
  const std::uint64_t covered = written_at_ping_[k % kUnansweredPings];
  if (covered > confirmed_.load()) confirmed_.store(covered);
}

}  // namespace wevi_zivara::client
