#pragma once
// Time shared by a session's tasks: the start instant and the milliseconds
// from it to the newest inbound data, written by the reader and the media
// relay lanes and read by the writer's heartbeat.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "zivara/rt/clock.hpp"

namespace wevi_zivara::client {

struct SessionTime {
  const rt::Clock* clock;
  rt::MonoTime start;
  std::atomic<std::uint64_t> last_inbound_ms{0};
  // Whole milliseconds since the start; none when the clock reads earlier.
  std::optional<std::uint64_t> elapsed_ms() const {
    const auto now = clock->now();
    if (now < start) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  }
  void touch() { last_inbound_ms.store(elapsed_ms().value_or(0), std::memory_order_relaxed); }
};

}  // namespace wevi_zivara::client
