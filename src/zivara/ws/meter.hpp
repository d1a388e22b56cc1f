#pragma once
// Shared counters of relay traffic. The process-wide registry holds one per
// relay session and role; every metered stream holds a reference and counts
// into it with atomic additions, so reporters on other threads read running
// totals. The counters only grow.
#include <atomic>
#include <cstdint>

#include "zivara/rt/clock.hpp"

namespace wevi_zivara::ws {

struct RelayByteMeter {
  explicit RelayByteMeter(rt::MonoTime created) : created_at(created) {}
  const rt::MonoTime created_at;
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint32_t> active_streams{0};  // live metered streams holding it
};

}  // namespace wevi_zivara::ws
