#pragma once
// Races an operation against a deadline. When the deadline passes first the
// operation is cancelled (its pending I/O completes with operation_aborted and
// its coroutine unwinds) and the result is empty. The operation must report
// its failures as values: an operation that throws does not count as done.
#include <chrono>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::rt {

// The completion token of awaited operations that report failures as values:
// `auto [ec, n] = co_await socket.async_read_some(buf, rt::kAsTuple);`.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Waits for `d` without throwing when cancelled.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The timer reports its cancellation as a value: a throw on every operation
  // that finishes in time would cost an unwind each.
  auto r = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  // A timer cut short by the caller's own cancellation is no time-out: the
  // cancellation goes on to the caller as it would from any other wait.
  if (std::get<0>(std::get<1>(r)) == asio::error::operation_aborted)
    throw asio::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

}  // namespace wevi_zivara::rt
