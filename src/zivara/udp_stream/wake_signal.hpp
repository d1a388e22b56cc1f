#pragma once
// A one-permit wake-up: notify stores one permit when nobody waits, so a
// notify while the waiter is busy is never lost. After the runtime has
// stopped, notify does nothing: the coroutines of a stopped runtime are
// being destroyed and their destructors must not touch its channels.
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/executor_context.hpp"

namespace wevi_zivara::udp_stream {

class WakeSignal {
 public:
  explicit WakeSignal(asio::any_io_executor ex) : ctx_(rt::io_context_of(ex)), ch_(ex, 1) {}
  void notify() {
    if (ctx_ && ctx_->stopped()) return;
    ch_.try_send(std::error_code{}, true);
  }
  asio::awaitable<void> wait() { co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }
  asio::any_io_executor executor() { return ch_.get_executor(); }

 private:
  asio::io_context* ctx_;
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

}  // namespace wevi_zivara::udp_stream
