// Holds coroutines until released. The flag and the timer are touched only
// on one strand, so a release that comes before a wait still lets it pass.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_test {

class ReleaseGate {
 public:
  explicit ReleaseGate(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), timer_(strand_, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    co_await asio::dispatch(strand_, asio::use_awaitable);
    if (!released_) co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  void release() {
    asio::post(strand_, [this] {
      released_ = true;
      timer_.cancel();
    });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  bool released_ = false;
};

}  // namespace wevi_test
