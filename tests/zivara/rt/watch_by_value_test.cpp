// A receiver handed by value to a coroutine spawned on a strand and waited on
// by `until_true` inside a race, as a listener waits for its stop. The test
// program is built with g++ too: written with its wait inside a condition,
// such a coroutine's copy of the receiver is garbage under g++ 12.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/watch.hpp"

using namespace wevi_zivara::rt;
using namespace std::chrono_literals;

namespace {

enum class End { stopped, sender_gone, timed_out };

// The stop raced against a timer with the awaitable operators.
asio::awaitable<void> race_stop(WatchReceiver<bool> stop, std::shared_ptr<std::promise<End>> done) {
  using namespace wevi_zivara::rt::race_operators;
  auto stopped = until_true(std::move(stop));
  auto timer = sleep_for(60s);
  const auto first = co_await (std::move(stopped) || std::move(timer));
  done->set_value(first.index() == 1 ? End::timed_out : std::get<0>(first) ? End::stopped : End::sender_gone);
}

// The stop raced against a timer with `with_timeout`.
asio::awaitable<void> timed_stop(WatchReceiver<bool> stop, std::shared_ptr<std::promise<End>> done) {
  auto stopped = until_true(std::move(stop));
  const auto got = co_await with_timeout(std::move(stopped), 60s);
  done->set_value(!got ? End::timed_out : *got ? End::stopped : End::sender_gone);
}

using Spawner = void (*)(const asio::any_io_executor&, WatchReceiver<bool>, std::shared_ptr<std::promise<End>>);

struct Case {
  const char* name;
  Spawner spawn;
};

const Case kCases[] = {
    {"operators",
     [](const asio::any_io_executor& ex, WatchReceiver<bool> rx, std::shared_ptr<std::promise<End>> done) {
       asio::co_spawn(ex, race_stop(std::move(rx), std::move(done)), asio::detached);
     }},
    {"with_timeout",
     [](const asio::any_io_executor& ex, WatchReceiver<bool> rx, std::shared_ptr<std::promise<End>> done) {
       asio::co_spawn(ex, timed_stop(std::move(rx), std::move(done)), asio::detached);
     }},
};

class WatchByValue : public testing::TestWithParam<Case> {};

// The sender's true ends the wait at once; so does the sender's end.
TEST_P(WatchByValue, StopAndSenderEndReachTheRacedWait) {
  Runtime rt(2);
  for (const bool send_true : {true, false}) {
    SCOPED_TRACE(send_true ? "true sent" : "sender gone");
    auto [tx, rx] = make_watch(false);
    auto done = std::make_shared<std::promise<End>>();
    auto ended = done->get_future();
    auto strand = asio::make_strand(rt.executor());
    GetParam().spawn(strand, std::move(rx), done);
    // Spawned before the stop: the wait is parked by then or finds it at once.
    if (send_true)
      tx.send(true);
    else
      auto gone = std::move(tx);
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the raced wait never saw the stop";
    EXPECT_EQ(ended.get(), send_true ? End::stopped : End::sender_gone);
  }
}

INSTANTIATE_TEST_SUITE_P(Races, WatchByValue, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
