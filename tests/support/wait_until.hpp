#pragma once
// Waits by deadline, without GoogleTest (the benchmarks use them too):
//
//   wait_until([&] { return ...; })          polls a condition until kReadyLimit has passed
//   wait_until([&] { return ...; }, limit)   or until `limit`
//
// `kReadyLimit` is long enough for a sanitizer build on two busy cores; a wait returns as
// soon as its condition holds.
#include <chrono>
#include <thread>

namespace wevi_test {

inline constexpr std::chrono::milliseconds kReadyLimit{60000};

// Polls `ready` every few milliseconds until it holds or `limit` has passed.
template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit = kReadyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace wevi_test
