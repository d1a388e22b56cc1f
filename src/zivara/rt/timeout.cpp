#include "zivara/rt/timeout.hpp"

#include <variant>

#include <asio/system_error.hpp>

#include "zivara/rt/race.hpp"

namespace wevi_zivara::rt::timeout_detail {

asio::awaitable<bool> op_before_timer(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  using namespace wevi_zivara::rt::race_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The timer reports its cancellation as a value: a throw on every operation
  // that finishes in time would cost an unwind each.
  auto r = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return true;
  // A timer cut short by the caller's own cancellation is no time-out: the
  // cancellation goes on to the caller as it would from any other wait.
  if (std::get<0>(std::get<1>(r)) == asio::error::operation_aborted)
    throw asio::system_error(asio::error::operation_aborted);
  co_return false;
}

}  // namespace wevi_zivara::rt::timeout_detail
