// block_on: a coroutine starts on the waiting thread, runs there while it does not wait,
// and is taken on by the runtime once it does; the runtime's own tasks never need the
// waiting thread.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/mcp/block_on.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"

namespace {

namespace am = wevi_zivara_app_lib::mcp;
namespace rt = wevi_zivara::rt;
using namespace std::chrono_literals;
using ThreadId = std::thread::id;

struct Threads {
  ThreadId start, end;
  bool inside_runtime = false;
};

asio::awaitable<Threads> record_threads(std::chrono::milliseconds wait) {
  Threads t;
  t.start = std::this_thread::get_id();
  t.inside_runtime = rt::current_runtime().has_value();
  if (wait.count() > 0) co_await rt::sleep_for(wait);
  t.end = std::this_thread::get_id();
  co_return t;
}

TEST(BlockOn, ThreadsOfACallThatWaitsAndOfOneThatDoesNot) {
  rt::Runtime runtime(2);
  const ThreadId caller = std::this_thread::get_id();
  const auto direct = am::block_on(runtime.executor(), record_threads(0ms));
  EXPECT_EQ(direct.start, caller);
  EXPECT_EQ(direct.end, caller);
  EXPECT_TRUE(direct.inside_runtime) << "what it starts goes to the runtime";
  const auto waited = am::block_on(runtime.executor(), record_threads(5ms));
  EXPECT_EQ(waited.start, caller);
  EXPECT_NE(waited.end, caller);
  EXPECT_FALSE(rt::current_runtime().has_value()) << "the caller is outside the runtime again";
}

asio::awaitable<int> answer_at_once() { co_return 7; }

asio::awaitable<int> answer_after(std::chrono::milliseconds d) {
  co_await rt::sleep_for(d);
  co_return 8;
}

// Awaitable operators started on the caller and finished on the runtime's threads, over
// and over: their handlers never run on two threads at once (a handler run twice, or
// after its frame ended, shows in the sanitizer build).
TEST(BlockOn, RacesStartedOnTheCallerEndOnce) {
  rt::Runtime runtime(2);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(am::block_on(runtime.executor(), rt::with_timeout(answer_at_once(), 10s)), std::optional<int>(7));
    EXPECT_EQ(am::block_on(runtime.executor(), rt::with_timeout(answer_after(0ms), 10s)), std::optional<int>(8));
    if (i % 20 == 0) {
      EXPECT_EQ(am::block_on(runtime.executor(), rt::with_timeout(answer_after(10s), 1ms)), std::nullopt);
    }
  }
}

asio::awaitable<int> throw_at_once() {
  throw std::runtime_error("at once");
  co_return 0;
}

asio::awaitable<int> throw_after_a_wait() {
  co_await rt::sleep_for(1ms);
  throw std::runtime_error("after a wait");
}

TEST(BlockOn, ExceptionsReachTheCaller) {
  rt::Runtime runtime(2);
  EXPECT_THROW(am::block_on(runtime.executor(), throw_at_once()), std::runtime_error);
  EXPECT_THROW(am::block_on(runtime.executor(), throw_after_a_wait()), std::runtime_error);
}

// A task the call leaves behind on its executor keeps running while the caller is busy
// elsewhere (here: blocked on the task's own result).
asio::awaitable<int> leave_a_task(std::shared_ptr<std::promise<ThreadId>> done) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [done]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await rt::sleep_for(1ms);
        done->set_value(std::this_thread::get_id());
      },
      asio::detached);
  co_return 1;
}

TEST(BlockOn, TaskLeftBehindRunsOnTheRuntime) {
  rt::Runtime runtime(2);
  auto done = std::make_shared<std::promise<ThreadId>>();
  auto finished = done->get_future();
  EXPECT_EQ(am::block_on(runtime.executor(), leave_a_task(done)), 1);
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  EXPECT_NE(finished.get(), std::this_thread::get_id());
}

}  // namespace
