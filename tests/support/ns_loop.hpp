#pragma once
// An io_context run by one thread inside a test namespace, so that every
// socket its coroutines open lives there.
//
//   netns::NsLoop loop(ns.name());   ASSERT_TRUE(loop.ok());
//   auto v = loop.run(some_awaitable());   runs a coroutine there, waits for its value
//   auto w = loop.call([&] { ... });       runs a plain function there, waits for its value
//   loop.io()                              the io_context, for co_spawn of background work
//
// When the namespace cannot be entered (checked by inode), nothing runs and
// ok() is false.
#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "support/netns.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test::netns {

class NsLoop {
 public:
  explicit NsLoop(const std::string& ns) : work_(io_.get_executor()) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, ns, p = std::move(entered)]() mutable {
      const bool in = enter(ns);
      p.set_value(in);
      if (in) wevi_zivara::rt::run_in_this_thread(io_);
    });
    ok_ = f.get();
  }
  ~NsLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  NsLoop(const NsLoop&) = delete;
  NsLoop& operator=(const NsLoop&) = delete;

  bool ok() const { return ok_; }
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

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace wevi_test::netns
