// One gesture per host: turns are served in arrival order, hosts do not wait for each
// other, and calls abandoned while waiting or while holding the turn free the line.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/mcp_core/gesture_queue.hpp"
#include "zivara/rt/race.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using namespace std::chrono_literals;
using namespace wevi_zivara::rt::race_operators;

asio::awaitable<void> gesture_test_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Takes the host's turn, records "<name>+" and, after `hold`, "<name>-".
asio::awaitable<void> gesture_test_user(mc::McpGestureQueue& q, std::string host, std::string name,
                                        std::chrono::milliseconds hold, std::vector<std::string>& log) {
  auto turn = co_await q.wait_turn(host);
  log.push_back(name + "+");
  co_await gesture_test_pause(hold);
  log.push_back(name + "-");
}

TEST(GestureQueueTest, OneHostServesCallersInArrivalOrderOthersRunAlongside) {
  asio::io_context io;
  mc::McpGestureQueue q;
  std::vector<std::string> log;
  asio::co_spawn(io, gesture_test_user(q, "h1", "a", 30ms, log), asio::detached);
  asio::co_spawn(io, gesture_test_user(q, "h1", "b", 10ms, log), asio::detached);
  asio::co_spawn(io, gesture_test_user(q, "h1", "c", 1ms, log), asio::detached);
  asio::co_spawn(io, gesture_test_user(q, "h2", "x", 5ms, log), asio::detached);
  io.run();
  const std::vector<std::string> want{"a+", "x+", "x-", "a-", "b+", "b-", "c+", "c-"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(q.line_length("h1"), 0u);
  EXPECT_EQ(q.line_length("h2"), 0u);
}

TEST(GestureQueueTest, AbandonedWaitersAndHoldersFreeTheLine) {
  asio::io_context io;
  mc::McpGestureQueue q;
  std::vector<std::string> log;
  std::size_t length_while_held = 0;
  // Events (a timer that never expires, cancelled to fire): the line is measured once the
  // waiter has gone, and only then is the holder abandoned, whatever the machine's speed.
  asio::steady_timer waiter_gone(io, asio::steady_timer::time_point::max());
  asio::steady_timer abandon_holder(io, asio::steady_timer::time_point::max());
  const auto fired = [](asio::steady_timer& event) {
    return event.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await (gesture_test_user(q, "h", "holder", 10s, log) || fired(abandon_holder));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The first waiter is abandoned after 5 ms.
        co_await (gesture_test_user(q, "h", "gone", 1ms, log) || gesture_test_pause(5ms));
        waiter_gone.cancel();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await fired(waiter_gone);
        length_while_held = q.line_length("h");
        abandon_holder.cancel();
        co_await gesture_test_user(q, "h", "last", 1ms, log);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(length_while_held, 1u);  // the holder alone: the abandoned waiter left
  const std::vector<std::string> want{"holder+", "last+", "last-"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(q.line_length("h"), 0u);
}

TEST(GestureQueueTest, ReleasedTurnPassesOnAtOnce) {
  asio::io_context io;
  mc::McpGestureQueue q;
  std::vector<std::string> log;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto turn = co_await q.wait_turn("h");
        EXPECT_TRUE(turn.held());
        log.push_back("first");
        turn.release();
        EXPECT_FALSE(turn.held());
        co_await gesture_test_pause(50ms);
        log.push_back("first done");
      },
      asio::detached);
  asio::co_spawn(io, gesture_test_user(q, "h", "second", 1ms, log), asio::detached);
  io.run();
  const std::vector<std::string> want{"first", "second+", "second-", "first done"};
  EXPECT_EQ(log, want);
}

}  // namespace
