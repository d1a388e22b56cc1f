#pragma once
// A one-permit wake-up: notify stores one permit when nobody waits, so a
// notify while the waiter is busy is never lost. After the runtime has
// stopped, notify does nothing: the coroutines of a stopped runtime are
// being destroyed and their destructors must not touch its channels.
#include <system_error>
#include <typeinfo>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::udp_stream {

class WakeSignal {
 public:
  explicit WakeSignal(asio::any_io_executor ex) : ctx_(context_of(ex)), ch_(ex, 1) {}
  void notify() {
    if (ctx_ && ctx_->stopped()) return;
    ch_.try_send(std::error_code{}, true);
  }
  asio::awaitable<void> wait() { co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }
  asio::any_io_executor executor() { return ch_.get_executor(); }

 private:
  // The io_context behind a plain or stranded executor; null for others.
  // Told by the target's type: `target<T>()` of this Asio does not check it.
  static asio::io_context* context_of(const asio::any_io_executor& ex) {
    const auto& t = ex.target_type();
    if (t == typeid(asio::io_context::executor_type)) return &ex.target<asio::io_context::executor_type>()->context();
    if (t == typeid(asio::strand<asio::io_context::executor_type>))
      return &ex.target<asio::strand<asio::io_context::executor_type>>()->get_inner_executor().context();
    if (t == typeid(asio::strand<asio::any_io_executor>))
      return context_of(ex.target<asio::strand<asio::any_io_executor>>()->get_inner_executor());
    return nullptr;
  }
  asio::io_context* ctx_;
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

}  // namespace wevi_zivara::udp_stream
