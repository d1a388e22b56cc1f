#pragma once
// The background mapper: refreshes the router port mapping at once, then
// every 1,200 s, until its stop signal reads true. A change of the signal
// that does not ask to stop brings the next refresh forward; a signal whose
// sender has gone counts as a request to stop, so the loop never spins.
// Stopping sends nothing to the router: the leases lapse on their own.
#include <chrono>
#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "zivara/rt/blocking.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::portmap {

inline constexpr std::chrono::seconds kRefreshPeriod{1200};
inline constexpr const char* kMapperName = "wevi-portmap";

struct MapperParams {
  std::function<void(std::uint16_t)> refresh;  // run on `pool`; its result is not used
  std::chrono::steady_clock::duration period = kRefreshPeriod;
  rt::BlockingPool* pool = nullptr;  // null: the process's shared pool

  static MapperParams system();
};

// The loop itself, on the caller's executor.
asio::awaitable<void> run_router_port_mapper(std::uint16_t port, rt::WatchReceiver<bool> shutdown, MapperParams params);

// Started by the host server once its listener is bound (never for a
// loopback listener): a task of the current runtime, or else a thread named
// "wevi-portmap". Port 0 starts nothing and drops the receiver.
void spawn_router_port_mapper(std::uint16_t port, rt::WatchReceiver<bool> shutdown);

}  // namespace wevi_zivara::portmap
