#pragma once
// Waits on the calling thread for a coroutine run on a runtime's executor.
#include <future>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

namespace wevi_zivara_app_lib::mcp {

namespace block_on_detail {
template <class T>
asio::awaitable<void> deliver_to(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
  p->set_value(co_await std::move(a));
}
}  // namespace block_on_detail

// The result of `a`, run on a strand of its own (its awaitable operators must not
// complete on two threads at once). The calling thread must not be one of the runtime's.
template <class T>
T block_on(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  asio::co_spawn(asio::make_strand(ex), block_on_detail::deliver_to(std::move(a), p), asio::detached);
  return fut.get();
}

}  // namespace wevi_zivara_app_lib::mcp
