#pragma once
// Races an operation against a deadline. When the deadline passes first the
// operation is cancelled (its pending I/O completes with operation_aborted and
// its coroutine unwinds) and the result is empty. The operation must report
// its failures as values: an operation that throws does not count as done.
#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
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

namespace timeout_detail {

// The race itself, compiled once: `op` against a timer of `d`, true when `op`
// finished first. Asio's awaitable operators instantiate a whole parallel
// group per result type; each `with_timeout<T>` costs two small coroutines.
asio::awaitable<bool> op_before_timer(asio::awaitable<void> op, std::chrono::steady_clock::duration d);

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace timeout_detail

template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  std::optional<T> out;
  if (!co_await timeout_detail::op_before_timer(timeout_detail::store_result(std::move(op), out), d))
    co_return std::nullopt;
  co_return out;
}

}  // namespace wevi_zivara::rt
