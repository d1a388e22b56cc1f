#pragma once
// Session tasks share state without locks and race operations against
// timers (cancellation is not thread-safe), so each runs on one strand.
#include <exception>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/executor_context.hpp"

namespace wevi_zivara::server {

using rt::is_strand;
using rt::plain_executor;

// A new strand of its own for a session, over the plain executor under `ex`:
// a session does not queue behind the strand of the loop that accepted it.
inline asio::any_io_executor make_session_strand(const asio::any_io_executor& ex) { return rt::new_strand(ex); }

namespace detail {

template <class T>
using StrandResult =
    asio::experimental::concurrent_channel<void(std::error_code, std::exception_ptr, std::optional<T>)>;

template <class T>
asio::awaitable<void> forward_result(asio::awaitable<T> task, std::shared_ptr<StrandResult<T>> out) {
  try {
    out->try_send(std::error_code{}, nullptr, co_await std::move(task));
  } catch (...) {
    out->try_send(std::error_code{}, std::current_exception(), std::nullopt);
  }
}

}  // namespace detail

// Runs `task` on the caller's strand when it is one already (no second strand
// queue on every hand-off), else on a new strand of the caller's executor.
// The new strand's task is not awaited directly: on a multi-threaded
// executor the caller would resume on another thread while the task's
// coroutine is still unwinding. It runs detached and hands its result over a
// thread-safe channel instead.
template <class T>
asio::awaitable<T> run_on_strand(asio::awaitable<T> task) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await std::move(task);
  auto out = std::make_shared<detail::StrandResult<T>>(ex, 1);
  asio::co_spawn(make_session_strand(ex), detail::forward_result(std::move(task), out), asio::detached);
  auto [ec, error, result] = co_await out->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

}  // namespace wevi_zivara::server
