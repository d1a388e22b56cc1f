// The wait slot under the one-shot channel and the queue: wake-ups from
// other threads, the one kept wake-up, cancellation of a parked wait, and
// the end of its execution context with a wait still parked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "zivara/rt/coro_support.hpp"
#include "zivara/rt/oneshot.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/wait_slot.hpp"

namespace {

using namespace wevi_zivara::rt;
using namespace std::chrono_literals;
using wevi_test::run_coro;

// Whether a wait on `slot` ends within `d`.
asio::awaitable<bool> woken_within(WaitSlot& slot, std::chrono::milliseconds d) {
  using namespace wevi_zivara::rt::race_operators;
  auto r = co_await (slot.wait() || sleep_for(d));
  co_return r.index() == 0;
}

TEST(WaitSlot, WakeFromAnotherThreadResumesTheWaiter) {
  // Many rounds, so that the wake-up lands both before and after the park.
  Runtime rt(2);
  auto slot = std::make_shared<WaitSlot>(rt.executor());
  constexpr int kRounds = 2000;
  std::atomic<int> resumed{0};
  std::promise<void> done;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          co_await slot->wait();
          ++resumed;
        }
        done.set_value();
      },
      asio::detached);
  std::thread waker([&] {
    for (int i = 0; i < kRounds; ++i) {
      // One wake-up per resumption: wait until the last one was used.
      while (resumed.load() < i) std::this_thread::yield();
      slot->wake();
    }
  });
  EXPECT_EQ(done.get_future().wait_for(60s), std::future_status::ready) << "resumed " << resumed.load();
  waker.join();
  EXPECT_EQ(resumed.load(), kRounds);
}

TEST(WaitSlot, KeepsOneWakeUpForTheNextWait) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    WaitSlot slot(ex);
    slot.wake();
    slot.wake();  // still one kept wake-up
    CO_ASSERT(co_await woken_within(slot, 5000ms));
    EXPECT_FALSE(co_await woken_within(slot, 50ms)) << "two wake-ups with nobody waiting count as one";
  });
}

TEST(WaitSlot, CancelledWaitLeavesNothingParked) {
  run_coro([]() -> asio::awaitable<void> {
    using namespace wevi_zivara::rt::race_operators;
    auto ex = co_await asio::this_coro::executor;
    WaitSlot slot(ex);
    asio::steady_timer t(ex, 20ms);
    auto r = co_await (slot.wait() || t.async_wait(kAsTuple));
    EXPECT_EQ(r.index(), 1u) << "the timer ended the race";
    // The cancelled wait is gone: this wake-up is kept for the next wait.
    slot.wake();
    EXPECT_TRUE(co_await woken_within(slot, 5000ms));
  });
}

// Counts its destruction: the frame that holds it was destroyed.
struct FrameGone {
  std::atomic<int>* gone;
  ~FrameGone() { ++*gone; }
};

asio::awaitable<void> park_forever(std::shared_ptr<WaitSlot> slot, std::atomic<int>& gone, std::atomic<int>& resumed) {
  FrameGone guard{&gone};
  co_await slot->wait();
  ++resumed;
}

TEST(WaitSlot, ContextShutdownDestroysParkedWaitsUnresumed) {
  std::atomic<int> gone{0}, resumed{0};
  std::shared_ptr<WaitSlot> slot;
  {
    asio::io_context io;
    slot = std::make_shared<WaitSlot>(io.get_executor());
    asio::co_spawn(io, park_forever(slot, gone, resumed), asio::detached);
    io.run_for(20ms);  // parked now
    EXPECT_EQ(gone.load(), 0);
  }
  EXPECT_EQ(gone.load(), 1) << "the parked coroutine's frame went with its context";
  slot->wake();  // the slot outlives its context and wakes nobody
  EXPECT_EQ(resumed.load(), 0);
}

// Cancels a wait as its frame goes, as a session's writer stops its helpers.
struct CancelsWhenGone {
  asio::cancellation_signal* signal;
  ~CancelsWhenGone() { signal->emit(asio::cancellation_type::terminal); }
};

asio::awaitable<void> cancel_when_gone(asio::cancellation_signal& signal) {
  CancelsWhenGone guard{&signal};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

// A context that ends destroys a coroutine that, going, cancels another one's wait. That
// wait's strand has shut down already (its service is newer than the slots'), so handing
// the woken wait to it destroys it at once, and with it the last owner of its slot, whose
// destructor takes the slots' lock, still held by the cancellation.
TEST(WaitSlot, AWaitCancelledWhileItsContextEndsGoesWithoutADeadlock) {
  std::atomic<int> gone{0}, resumed{0};
  auto ended = std::async(std::launch::async, [&] {
    asio::cancellation_signal signal;  // outlives the context
    asio::io_context io;
    auto slot = std::make_shared<WaitSlot>(io.get_executor());
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, park_forever(std::move(slot), gone, resumed),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
    asio::co_spawn(strand, cancel_when_gone(signal), asio::detached);
    io.run_for(20ms);  // both parked now
  });
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the context's end never returned";
  EXPECT_EQ(gone.load(), 1) << "the cancelled wait's frame went with its context";
  EXPECT_EQ(resumed.load(), 0);
}

TEST(Oneshot, TimedOutReceiveLeavesTheSenderAbleToTellTheReceiverIsGone) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_oneshot<int>(ex);
    auto r = co_await with_timeout(rx.receive(), 20ms);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(tx.receiver_alive());
    {
      auto gone = std::move(rx);
    }
    EXPECT_FALSE(tx.send(7)) << "the receiver is gone";
  });
}

TEST(Oneshot, ValueSentFromAnotherThreadArrives) {
  Runtime rt(2);
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_oneshot<int>(rt.executor());
    std::thread sender([tx = std::move(tx), round]() mutable { EXPECT_TRUE(tx.send(round)); });
    auto got =
        asio::co_spawn(rt.executor(), [rx = std::move(rx)]() mutable { return rx.receive(); }, asio::use_future).get();
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, round);
  }
}

}  // namespace
