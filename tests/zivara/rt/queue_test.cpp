// The unbounded queue and the one-shot channel at the end of a runtime: when a
// stopped runtime destroys its coroutines, a sender that goes with one frame
// must not wake a receiver whose frame may already be gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/oneshot.hpp"
#include "zivara/rt/queue.hpp"

namespace {

using namespace wevi_zivara::rt;
using namespace std::chrono_literals;

// Parks a frame holding `sender` on a timer that never fires in the test.
asio::awaitable<void> hold_sender(QueueSender<int> sender) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  (void)sender.push(1);
}

asio::awaitable<void> hold_oneshot(OneshotSender<int> sender) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  (void)sender.send(1);
}

asio::awaitable<void> receive_one(OneshotReceiver<int> rx, int& seen) {
  if (auto v = co_await rx.receive()) seen += *v;
}

asio::awaitable<void> receive_all(QueueReceiver<int> rx, int& seen) {
  while (auto item = co_await rx.pop()) seen += *item;
}

TEST(Queue, LastSenderGoingWithAStoppedRuntimesFramesWakesNoReceiver) {
  // Both orders of spawning, so that either frame may be destroyed first.
  for (const bool receiver_first : {true, false}) {
    int seen = 0;
    auto io = std::make_unique<asio::io_context>();
    auto [tx, rx] = make_unbounded_queue<int>(io->get_executor());
    if (receiver_first) asio::co_spawn(*io, receive_all(std::move(rx), seen), asio::detached);
    asio::co_spawn(*io, hold_sender(std::move(tx)), asio::detached);
    if (!receiver_first) asio::co_spawn(*io, receive_all(std::move(rx), seen), asio::detached);
    io->run_for(50ms);  // both frames are suspended now
    io->stop();
    io.reset();  // destroys them; the sender's going must not resume the receiver
    EXPECT_EQ(seen, 0) << (receiver_first ? "receiver first" : "sender first");
  }
}

TEST(Oneshot, SenderGoingWithAStoppedRuntimesFramesWakesNoReceiver) {
  for (const bool receiver_first : {true, false}) {
    int seen = 0;
    auto io = std::make_unique<asio::io_context>();
    auto [tx, rx] = make_oneshot<int>(io->get_executor());
    if (receiver_first) asio::co_spawn(*io, receive_one(std::move(rx), seen), asio::detached);
    asio::co_spawn(*io, hold_oneshot(std::move(tx)), asio::detached);
    if (!receiver_first) asio::co_spawn(*io, receive_one(std::move(rx), seen), asio::detached);
    io->run_for(50ms);
    io->stop();
    io.reset();
    EXPECT_EQ(seen, 0) << (receiver_first ? "receiver first" : "sender first");
  }
}

TEST(Queue, ItemsAndTheLastSendersGoingWakeTheReceiver) {
  asio::io_context io;
  int seen = 0;
  auto [tx, rx] = make_unbounded_queue<int>(io.get_executor());
  asio::co_spawn(io, receive_all(std::move(rx), seen), asio::detached);
  io.poll();
  ASSERT_TRUE(tx.push(2));
  ASSERT_TRUE(tx.push(3));
  {
    auto gone = std::move(tx);
  }
  io.run_for(1s);
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(io.stopped()) << "the receiver ended once the last sender went";
}

}  // namespace
