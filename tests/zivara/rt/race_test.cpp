// The awaitable race operators: results and exceptions as Asio's operators
// give them, cancellation of the side that lost (also from an outer race),
// and a race started inside another race on a runtime of several threads
// whose operations all finish elsewhere before the starting thread is done
// starting it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "support/wait_until.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wevi_zivara::rt::race_operators;
using wevi_zivara::rt::Runtime;
using wevi_zivara::rt::sleep_for;

// Runs `body` on a runtime of three threads and waits for it by a deadline.
template <class F>
void run_on_runtime(F body) {
  Runtime rt(3);
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  asio::co_spawn(rt.executor(), body(), [done](std::exception_ptr e) {
    if (e)
      done->set_exception(e);
    else
      done->set_value();
  });
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the coroutine never finished";
  ended.get();
}

asio::awaitable<int> value_after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

asio::awaitable<void> throw_after(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  throw std::runtime_error("side failed");
}

// A wait of a minute that records whether it was cut short.
asio::awaitable<void> long_wait(std::shared_ptr<std::atomic<bool>> cut) {
  const auto start = std::chrono::steady_clock::now();
  co_await sleep_for(60s);
  if (std::chrono::steady_clock::now() - start < 50s) *cut = true;
}

struct NoDefault {
  explicit NoDefault(std::string v) : text(std::move(v)) {}
  std::string text;
};

asio::awaitable<NoDefault> no_default_after(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return NoDefault("made");
}

TEST(RaceOperators, TheFirstToSucceedWinsAndTheOtherIsCutShort) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto cut = std::make_shared<std::atomic<bool>>(false);
    const auto left = co_await (value_after(1ms, 7) || long_wait(cut));
    EXPECT_EQ(left.index(), 0u);
    EXPECT_EQ(std::get<0>(left), 7);
    EXPECT_TRUE(*cut) << "the losing side ran its full minute";

    const auto right = co_await (long_wait(cut) || value_after(1ms, 8));
    EXPECT_EQ(right.index(), 1u);
    EXPECT_EQ(std::get<1>(right), 8);

    // A race on the left is widened: one flat variant of three.
    std::variant<int, std::monostate, NoDefault> third =
        co_await (value_after(5s, 1) || sleep_for(5s) || no_default_after(1ms));
    EXPECT_EQ(third.index(), 2u);
    EXPECT_EQ(std::get<2>(third).text, "made");
    std::variant<int, std::monostate, NoDefault> second =
        co_await (value_after(5s, 1) || sleep_for(1ms) || no_default_after(5s));
    EXPECT_EQ(second.index(), 1u);
  });
}

TEST(RaceOperators, AFailedSideGivesWayAndTwoFailuresThrow) {
  run_on_runtime([]() -> asio::awaitable<void> {
    const auto r = co_await (throw_after(1ms) || value_after(20ms, 3));
    EXPECT_EQ(r.index(), 1u) << "the side that failed first does not win";
    bool threw = false;
    try {
      (void)co_await (throw_after(1ms) || throw_after(2ms));
    } catch (const asio::multiple_exceptions&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  });
}

TEST(RaceOperators, BothMustSucceedAndAFailureCutsTheOtherShort) {
  run_on_runtime([]() -> asio::awaitable<void> {
    co_await (sleep_for(1ms) && sleep_for(2ms));
    const std::tuple<int, int, NoDefault> three =
        co_await (value_after(3ms, 1) && value_after(1ms, 2) && no_default_after(2ms));
    EXPECT_EQ(std::get<0>(three), 1);
    EXPECT_EQ(std::get<1>(three), 2);
    EXPECT_EQ(std::get<2>(three).text, "made");
    EXPECT_EQ(co_await (sleep_for(2ms) && value_after(1ms, 4)), 4) << "a void side adds nothing";
    auto cut = std::make_shared<std::atomic<bool>>(false);
    bool threw = false;
    try {
      co_await (throw_after(1ms) && long_wait(cut));
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "side failed";
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(*cut);
  });
}

// An outer race that ends cancels a race running inside it, down to its operations.
TEST(RaceOperators, AnOuterRaceCancelsTheRaceInsideIt) {
  run_on_runtime([]() -> asio::awaitable<void> {
    auto cut_a = std::make_shared<std::atomic<bool>>(false);
    auto cut_b = std::make_shared<std::atomic<bool>>(false);
    auto inner = [&]() -> asio::awaitable<void> { (void)co_await (long_wait(cut_a) || long_wait(cut_b)); };
    const auto r = co_await (inner() || value_after(1ms, 5));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(*cut_a && *cut_b);
  });
}

// One round of a race inside a race whose operations finish, and whose
// awaiting coroutine moves on and ends, while the thread that started the
// inner race is still inside its start (held in the cancellation of the
// side that lost, which that thread delivers as its start's last step).
struct Round {
  std::thread::id starter;
  std::atomic<bool> first_done{false};
  std::atomic<bool> moved_on{false};
  std::atomic<bool> held_the_starter{false};
  std::thread finisher, canceller;
  ~Round() {
    if (finisher.joinable()) finisher.join();
    if (canceller.joinable()) canceller.join();
  }
};

// Completes from a thread outside the runtime, as a wake-up taken by another
// runtime thread does.
asio::awaitable<void> finished_elsewhere(Round& r) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&r](auto handler) {
        r.finisher = std::thread([h = std::move(handler)]() mutable {
          const auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  r.first_done = true;
}

// Started inline by the starting thread, after the first side has finished;
// its cancellation completes it from outside and, on the starting thread,
// holds that thread until the awaiting coroutine has moved on.
asio::awaitable<void> held_in_cancellation(Round& r) {
  r.starter = std::this_thread::get_id();
  EXPECT_TRUE(wevi_test::wait_until([&] { return r.first_done.load(); }, 20s));
  // The first side's completion is counted by its group right after it set the
  // flag; a short hold lets that finish before this start goes on.
  std::this_thread::sleep_for(20ms);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&r](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        slot.template emplace<std::function<void(asio::cancellation_type_t)>>(
            [held, round = &r](asio::cancellation_type_t) {
              // This handler is destroyed by the completion it starts: only locals from here.
              auto h = held;
              Round* rr = round;
              rr->canceller = std::thread([h] {
                const auto ex = asio::get_associated_executor(**h);
                asio::post(ex, std::move(**h));
              });
              if (std::this_thread::get_id() != rr->starter) return;
              rr->held_the_starter = true;
              wevi_test::wait_until([rr] { return rr->moved_on.load(); }, 20s);
            });
      },
      asio::use_awaitable);
}

TEST(RaceOperators, ARaceThatFinishesElsewhereWhileItsStartIsStillRunning) {
  bool held = false;
  for (int attempt = 0; attempt < 10 && !held; ++attempt) {
    Round r;
    run_on_runtime([&r]() -> asio::awaitable<void> {
      auto inner = [&r]() -> asio::awaitable<void> {
        // Started after the outer race's start has returned, as a race later in a coroutine is.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        const auto first = co_await (finished_elsewhere(r) || held_in_cancellation(r));
        EXPECT_EQ(first.index(), 0u);
      };
      // The outer race gives the inner one a connected cancellation slot.
      const auto outer = co_await (inner() || sleep_for(60s));
      EXPECT_EQ(outer.index(), 0u);
      r.moved_on = true;
    });
    held = r.held_the_starter;
  }
  // Each round that the starting thread got to hold is the case in question; the
  // sanitizer build checks that its late step touched nothing that was gone.
  EXPECT_TRUE(held) << "no round held the starting thread inside its start";
}

}  // namespace
