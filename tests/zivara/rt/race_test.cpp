// The awaitable race operators: results and exceptions as Asio's operators
// give them, cancellation of the side that lost (also from an outer race),
// and a race started inside another race on a runtime of several threads
// whose operations all finish elsewhere before the starting thread is done
// starting it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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
#include "zivara/rt/wait_slot.hpp"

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

// Completes from a thread outside the runtime, as a wake-up given on another
// thread does, and records whether the other side was inside its start then.
struct Elsewhere {
  std::atomic<bool> first_done{false};
  std::atomic<bool> in_start{false};
  bool ran_during_start = false;
  std::thread finisher;
  ~Elsewhere() {
    if (finisher.joinable()) finisher.join();
  }
};

asio::awaitable<void> finished_elsewhere(Elsewhere& r) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&r](auto handler) {
        r.finisher = std::thread([h = std::move(handler)]() mutable {
          const auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  r.ran_during_start = r.in_start;
  r.first_done = true;
}

// Started after the first side; holds its start for up to 300 ms, or until the
// first side has gone on, then waits a minute unless cancelled.
asio::awaitable<void> slow_to_start(Elsewhere& r) {
  r.in_start = true;
  (void)wevi_test::wait_until([&] { return r.first_done.load(); }, 300ms);
  r.in_start = false;
  co_await sleep_for(60s);
}

// The group cancels a side from where the other finished, and a cancellation
// slot is not thread-safe: the two sides never run at once, even when one is
// completed from another thread while the other is still starting.
TEST(RaceOperators, TheSidesNeverRunAtOnce) {
  Elsewhere r;
  run_on_runtime([&r]() -> asio::awaitable<void> {
    const auto first = co_await (finished_elsewhere(r) || slow_to_start(r));
    EXPECT_EQ(first.index(), 0u);
  });
  EXPECT_TRUE(r.first_done);
  EXPECT_FALSE(r.ran_during_start) << "the first side went on while the second was starting";
}

// Both sides finishing at once, on two threads of the runtime: a wake-up given
// from outside against a timer due at about the same moment, many times over.
// Before the sides shared a strand, the sanitizer build found the group's
// cancellation going through a handler the other side had just freed.
TEST(RaceOperators, SidesFinishingAtOnceOnTwoThreads) {
  run_on_runtime([]() -> asio::awaitable<void> {
    wevi_zivara::rt::WaitSlot slot(co_await asio::this_coro::executor);
    std::atomic<bool> stop{false};
    std::atomic<int> round{0};
    // The waker keeps quiet for three rounds in every sixteen, so that timers
    // win some rounds however the threads are scheduled: one wake-up can be
    // kept from before and one can be on its way, and the third round has none.
    const auto quiet = [](int r) { return r % 16 >= 13; };
    std::thread waker([&] {
      while (!stop) {
        if (!quiet(round.load())) slot.wake();
        std::this_thread::yield();
      }
    });
    int woken = 0, timed_out = 0;
    // 20000 rounds found it every time; a slow machine stops at 10 s, and
    // rounds go on until both sides have won some.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; (i < 20000 || woken == 0 || timed_out == 0) && std::chrono::steady_clock::now() < until; ++i) {
      round = i;
      const auto r = co_await (slot.wait() || sleep_for(std::chrono::microseconds(i % 20)));
      ++(r.index() == 0 ? woken : timed_out);
    }
    stop = true;
    waker.join();
    EXPECT_GT(woken, 0);
    EXPECT_GT(timed_out, 0);
  });
}

}  // namespace
