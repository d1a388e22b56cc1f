/*
 * Checks when the port mapper loop refreshes and when it ends. MapperRun replaces the real refresh
 * with one that counts and reports through a channel, so a test can wait for a refresh and then
 * act on the watch. No test waits out the normal interval between refreshes.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/portmap/mapper.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara::portmap {
namespace {

using Done = asio::experimental::concurrent_channel<void(std::error_code, std::uint16_t)>;

// Runs the mapper loop with a refresh that reports each call on `refreshed`,
// and a test body that steers the stop signal.
struct MapperRun {
  asio::io_context io;
  rt::BlockingPool pool{1};
  // A concurrent channel because the refresh is handed to the pool and may report from its thread;
  // the count is atomic for the same reason.
  Done refreshed{io, 8};
  std::atomic<int> refreshes{0};
  bool mapper_ended = false;

  MapperParams params() {
    MapperParams p;
    p.pool = &pool;
    p.refresh = [this](std::uint16_t port) {
      ++refreshes;
      refreshed.try_send(std::error_code{}, port);
    };
    return p;
  }
  // The coroutine keeps `this`, so the MapperRun must outlive the run of its io_context. The
  // receiver is copied in and does not depend on the caller's.
  void start(std::uint16_t port, rt::WatchReceiver<bool> rx) {
    asio::co_spawn(
        io,
        [this, port, rx]() -> asio::awaitable<void> {
          co_await run_router_port_mapper(port, rx, params());
          mapper_ended = true;
        },
        asio::detached);
  }
  asio::awaitable<std::uint16_t> next_refresh() { co_return co_await refreshed.async_receive(asio::use_awaitable); }
};

// The watch holds true before the loop starts, so the value has to be looked at before the first
// refresh.
TEST(Mapper, AlreadyStoppedRunsNoRefresh) {
  MapperRun run;
  auto [tx, rx] = rt::make_watch(true);
  run.start(7001, rx);
  rt::run_in_this_thread(run.io);
  EXPECT_TRUE(run.mapper_ended);
  EXPECT_EQ(run.refreshes, 0);
}

TEST(Mapper, ChangeRefreshesAtOnceAndTrueStops) {
  MapperRun run;
  auto [tx, rx] = rt::make_watch(false);
  run.start(7001, rx);
  asio::co_spawn(
      run.io,
      [&, tx = &tx]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await run.next_refresh(), 7001);  // the first refresh, at once
        tx->send(false);                               // not a stop: the next refresh comes now, not in 1,200 s
        EXPECT_EQ(co_await run.next_refresh(), 7001);
        tx->send(true);
      },
      asio::detached);
  rt::run_in_this_thread(run.io);
  EXPECT_TRUE(run.mapper_ended);
  EXPECT_EQ(run.refreshes, 2);
}

TEST(Mapper, VanishedSenderStopsInsteadOfSpinning) {
  MapperRun run;
  // Held on the heap so that the test can destroy the sender in mid-run; the mapper has its own
  // copy of the receiver.
  auto watch = std::make_unique<std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>>>(rt::make_watch(false));
  run.start(7001, watch->second);
  asio::co_spawn(
      run.io,
      [&]() -> asio::awaitable<void> {
        co_await run.next_refresh();
        watch.reset();  // the sender goes away without having sent true
      },
      asio::detached);
  rt::run_in_this_thread(run.io);
  EXPECT_TRUE(run.mapper_ended);
  EXPECT_EQ(run.refreshes, 1);
}

TEST(Mapper, PortZeroStartsNothing) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch(false);
  {
    // Makes this io_context the current runtime, so a task spawned by mistake would land here and
    // be counted by poll().
    rt::RuntimeScope scope(io.get_executor());
    spawn_router_port_mapper(0, rx);
  }
  EXPECT_EQ(io.poll(), 0u) << "no task was put on the runtime";
}

}  // namespace
}  // namespace wevi_zivara::portmap
