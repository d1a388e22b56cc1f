#pragma once
// Coroutines run for a test: to completion on this thread, or on a loop of
// test threads.
//
// An IoLoop is an io_context that keeps running until the loop ends, and the
// two ways a test waits on work done there:
//
//   auto v = loop.run(some_awaitable());   runs a coroutine there, waits for its value
//   auto w = loop.call([&] { ... });       runs a plain function there, waits for its value
//   loop.io()                              the io_context, for co_spawn of background work
//
// A derived loop starts the threads that run it (in threads_); ending the
// loop stops the io_context and joins them.
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

namespace wevi_test {

// Runs `op` on an io_context of its own, on this thread, until no work is
// left (tasks it detached included); its value.
template <class T>
T run_to_completion(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

class IoLoop {
 public:
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  asio::io_context& io() { return io_; }

  template <class F>
  auto run(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future).get();
  }
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

 protected:
  IoLoop() : work_(io_.get_executor()) {}
  ~IoLoop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::vector<std::thread> threads_;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

}  // namespace wevi_test
