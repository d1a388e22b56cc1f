#pragma once
// `a || b` and `a && b` for awaitables, with the result types and exception
// rules of Asio's awaitable operators: `||` waits for the first to succeed,
// cancels the other and gives a std::variant of the two results (a void side
// is std::monostate, a variant on the left is widened, so `a || b || c` is one
// flat variant); `&&` waits for both, cancels the other when one throws and
// gives what the two give (nothing for a void side, a tuple of two values, a
// tuple on the left widened).
//
// Why ours: Asio 1.22's group connects the awaiting coroutine's cancellation
// slot only after it has started the operations. On a runtime of several
// threads both operations can finish, and the awaiting coroutine resume and
// clear that same slot, on other threads before the starting thread gets to
// it: the late registration then writes into a slot that is being torn down
// or is gone (heap corruption, a handler left behind). Here the awaiting
// coroutine's slot gets its handler before anything starts, and the group
// listens on a signal of its own that the starting thread keeps alive until
// the group's start has returned.
//
// The two sides, and the group's start, run on one strand: the awaiting
// coroutine's when it runs on one, else a new one. The group cancels the side
// still running from where the other finished, and a cancellation slot is not
// thread-safe: with the sides on two threads, the slot emitted on one was
// being replaced or freed on the other as that side finished too (a timer
// firing just as the value it was raced against changed), and the call went
// through a handler that was gone.
//
//   using namespace wevi_zivara::rt::race_operators;
//   auto r = co_await (socket_read() || rt::sleep_for(1s));
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/executor_context.hpp"

namespace wevi_zivara::rt {

namespace race_detail {

// Passes the awaiting coroutine's cancellation on to the group's own signal.
struct ForwardCancellation {
  std::shared_ptr<asio::cancellation_signal> to;
  void operator()(asio::cancellation_type_t type) const { to->emit(type); }
};

// The awaiting coroutine's handler, presenting the group's own signal as its
// cancellation slot and keeping that signal alive while the group holds it.
template <class Handler>
struct WithOwnSlot {
  std::shared_ptr<asio::cancellation_signal> signal;
  Handler handler;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return signal->slot(); }
  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// Runs the operations as one group under `condition` and waits for all of
// them: the group's completion arguments (the completion order, then each
// operation's exception and value).
template <class Executor, class Condition, class... Ops>
auto wait_group(Condition condition, Ops... ops) {
  using Group = asio::experimental::parallel_group<Ops...>;
  return asio::async_initiate<const asio::use_awaitable_t<Executor>&, typename Group::signature>(
      [](auto handler, Condition c, Group group) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        if (auto outer = asio::get_associated_cancellation_slot(handler); outer.is_connected())
          outer.template emplace<ForwardCancellation>(signal);
        std::move(group).async_wait(std::move(c), WithOwnSlot<decltype(handler)>{signal, std::move(handler)});
        // `signal` lives until here, past the group's late use of its slot.
      },
      asio::use_awaitable_t<Executor>{}, std::move(condition), Group(std::move(ops)...));
}

// The executor both sides run on, entered: the awaiting coroutine's when it is
// a strand, else a new strand, inside which the coroutine then goes on until
// it waits for the group. The group's start is then inside the strand too: it
// cancels, as its last step, a side still running when the other finished
// during the start.
template <class Executor>
asio::awaitable<Executor, Executor> enter_sides_strand() {
  static_assert(std::is_same_v<Executor, asio::any_io_executor>, "races run on the runtime's executors");
  const Executor ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return ex;
  const Executor strand = new_strand(ex);
  co_await asio::dispatch(strand, asio::use_awaitable_t<Executor>{});
  co_return strand;
}

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What the group holds of a side's value: the value, or (as Asio does for a
// type without a default constructor) an optional of it.
template <class T>
using Held = std::conditional_t<std::is_void_v<T> || std::is_default_constructible_v<T>, T, std::optional<T>>;

template <class T, class Executor>
asio::awaitable<std::optional<T>, Executor> into_optional(asio::awaitable<T, Executor> a) {
  co_return std::optional<T>(co_await std::move(a));
}

template <class T, class Executor>
auto deferred(const Executor& ex, asio::awaitable<T, Executor> a) {
  if constexpr (std::is_same_v<Held<T>, std::optional<T>>)
    return asio::co_spawn(ex, into_optional(std::move(a)), asio::experimental::deferred);
  else
    return asio::co_spawn(ex, std::move(a), asio::experimental::deferred);
}

template <class T>
Value<T>&& unheld(Held<T>& h) {
  if constexpr (std::is_same_v<Held<T>, std::optional<T>>)
    return std::move(*h);
  else
    return std::move(h);
}

// A two-sided group's completion arguments: the order, then each side's
// exception and (unless void) value.
template <class T, class U, class Done>
struct Sides {
  static constexpr std::size_t e0 = 1, e1 = std::is_void_v<T> ? 2 : 3;
  Done& done;
  bool left_first() const { return std::get<0>(done)[0] == 0; }
  const std::exception_ptr& left_error() const { return std::get<e0>(done); }
  const std::exception_ptr& right_error() const { return std::get<e1>(done); }
  Value<T>&& left() { return unheld<T>(std::get<e0 + 1>(done)); }
  Value<U>&& right() { return unheld<U>(std::get<e1 + 1>(done)); }
};
template <class T, class U, class Done>
Sides<T, U, Done> sides(Done& done) {
  return {done};
}

// The result variant of `t || u`: a variant on the left is widened.
template <class T, class U>
struct Joined {
  using type = std::variant<Value<T>, Value<U>>;
  static constexpr bool widens = false;
};
template <class... X, class U>
struct Joined<std::variant<X...>, U> {
  using type = std::variant<X..., Value<U>>;
  static constexpr bool widens = true;
};

// The result of `t && u`: a void side adds nothing, a tuple on the left is widened.
template <class T, class U>
struct Both {
  using type = std::conditional_t<std::is_void_v<T>, U, std::conditional_t<std::is_void_v<U>, T, std::tuple<T, U>>>;
  static constexpr bool widens = false;
};
template <class... X, class U>
struct Both<std::tuple<X...>, U> {
  using type = std::conditional_t<std::is_void_v<U>, std::tuple<X...>, std::tuple<X..., U>>;
  static constexpr bool widens = !std::is_void_v<U>;
};

template <class R, class V>
R widen(V&& v) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::optional<R> out;
    ((v.index() == I ? (void)out.emplace(std::in_place_index<I>, std::get<I>(std::move(v))) : void()), ...);
    if (!out) throw std::logic_error("empty variant");
    return std::move(*out);
  }(std::make_index_sequence<std::variant_size_v<std::remove_cvref_t<V>>>{});
}

}  // namespace race_detail

namespace race_operators {

template <class T, class U, class Executor>
asio::awaitable<typename race_detail::Joined<T, U>::type, Executor> operator||(asio::awaitable<T, Executor> t,
                                                                               asio::awaitable<U, Executor> u) {
  namespace d = race_detail;
  using R = typename d::Joined<T, U>::type;
  const auto ex = co_await d::enter_sides_strand<Executor>();
  auto done = co_await d::wait_group<Executor>(asio::experimental::wait_for_one_success(),
                                               d::deferred(ex, std::move(t)), d::deferred(ex, std::move(u)));
  auto got = d::sides<T, U>(done);
  auto left = [&]() -> R {
    if constexpr (std::is_void_v<T>)
      return R{std::in_place_index<0>};
    else if constexpr (d::Joined<T, U>::widens)
      return d::widen<R>(got.left());
    else
      return R{std::in_place_index<0>, got.left()};
  };
  auto right = [&]() -> R {
    constexpr std::size_t last = std::variant_size_v<R> - 1;
    if constexpr (std::is_void_v<U>)
      return R{std::in_place_index<last>};
    else
      return R{std::in_place_index<last>, got.right()};
  };
  if (got.left_first()) {
    if (!got.left_error()) co_return left();
    if (!got.right_error()) co_return right();
    throw asio::multiple_exceptions(got.left_error());
  }
  if (!got.right_error()) co_return right();
  if (!got.left_error()) co_return left();
  throw asio::multiple_exceptions(got.right_error());
}

template <class T, class U, class Executor>
asio::awaitable<typename race_detail::Both<T, U>::type, Executor> operator&&(asio::awaitable<T, Executor> t,
                                                                             asio::awaitable<U, Executor> u) {
  namespace d = race_detail;
  const auto ex = co_await d::enter_sides_strand<Executor>();
  auto done = co_await d::wait_group<Executor>(asio::experimental::wait_for_one_error(), d::deferred(ex, std::move(t)),
                                               d::deferred(ex, std::move(u)));
  auto got = d::sides<T, U>(done);
  const std::exception_ptr& ex0 = got.left_error();
  const std::exception_ptr& ex1 = got.right_error();
  if (ex0 && ex1) throw asio::multiple_exceptions(ex0);
  if (ex0) std::rethrow_exception(ex0);
  if (ex1) std::rethrow_exception(ex1);
  if constexpr (std::is_void_v<T> && std::is_void_v<U>)
    co_return;
  else if constexpr (std::is_void_v<U>)
    co_return got.left();
  else if constexpr (std::is_void_v<T>)
    co_return got.right();
  else if constexpr (d::Both<T, U>::widens)
    co_return std::tuple_cat(got.left(), std::make_tuple(got.right()));
  else
    co_return std::make_tuple(got.left(), got.right());
}

}  // namespace race_operators

}  // namespace wevi_zivara::rt
