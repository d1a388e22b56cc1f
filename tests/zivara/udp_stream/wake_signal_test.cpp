// The stream's wake-up signal while its runtime ends: the runtime's end
// destroys the frames of the coroutines still waiting, and a frame that goes
// may notify a signal another frame waits on (a stream's last sender, going
// with its receive task, tells the driver). Nobody may be woken then.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "support/wait_until.hpp"
#include "zivara/udp_stream/wake_signal.hpp"

namespace us = wevi_zivara::udp_stream;

namespace {

// Notifies its signal as it goes.
struct NotifyWhenGone {
  std::shared_ptr<us::WakeSignal> signal;
  ~NotifyWhenGone() {
    if (signal) signal->notify();
  }
  NotifyWhenGone(std::shared_ptr<us::WakeSignal> s) : signal(std::move(s)) {}
  NotifyWhenGone(NotifyWhenGone&& o) noexcept = default;
};

asio::awaitable<void> wait_then_count(std::shared_ptr<us::WakeSignal> signal, std::atomic<int>& resumed,
                                      std::atomic<int>* started = nullptr) {
  if (started) ++*started;
  co_await signal->wait();
  ++resumed;
}

asio::awaitable<void> wait_holding(std::shared_ptr<us::WakeSignal> signal, NotifyWhenGone, std::atomic<int>& started) {
  ++started;
  co_await signal->wait();
}

}  // namespace

TEST(WakeSignal, ANotifyFromAFrameTheRuntimesEndDestroysWakesNobody) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> resumed{0}, started{0};
    {
      // A runtime of threads on an execution context that is not an io_context.
      asio::thread_pool pool(2);
      auto strand = asio::make_strand(pool.get_executor());
      auto waited = std::make_shared<us::WakeSignal>(strand);
      auto other = std::make_shared<us::WakeSignal>(strand);
      asio::co_spawn(strand, wait_then_count(waited, resumed, &started), asio::detached);
      asio::co_spawn(strand, wait_holding(other, NotifyWhenGone(waited), started), asio::detached);
      // Once both have started, the pool ends as a runtime does: stopped, joined, destroyed.
      ASSERT_TRUE(wevi_test::wait_until([&] { return started.load() == 2; }, std::chrono::seconds(10)));
      pool.stop();
      pool.join();
    }
    ASSERT_EQ(resumed.load(), 0) << "round " << round << ": a frame ran after its runtime ended";
  }
}

TEST(WakeSignal, ANotifyGivenWhileNobodyWaitsIsKeptForTheNextWait) {
  asio::thread_pool pool(2);
  auto signal = std::make_shared<us::WakeSignal>(pool.get_executor());
  signal->notify();
  signal->notify();  // one permit at most
  std::atomic<int> resumed{0};
  asio::co_spawn(pool, wait_then_count(signal, resumed), asio::detached);
  asio::co_spawn(pool, wait_then_count(signal, resumed), asio::detached);
  ASSERT_TRUE(wevi_test::wait_until([&] { return resumed.load() == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(resumed.load(), 1);
  signal->notify();
  pool.join();
  EXPECT_EQ(resumed.load(), 2);
}
