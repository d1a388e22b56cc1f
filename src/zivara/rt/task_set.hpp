#pragma once
// A set of tasks whose outcomes are taken in completion order, cancelled when
// the set is dropped ("cancel on drop" for races).
//
// Every task runs on the set's executor; the set itself must be used from
// that same executor (a strand or a single-threaded context), since the
// delivery channel and the cancellation signals are not thread-safe. When the
// set is destroyed, every task still running gets a terminal cancellation and
// every outcome already delivered but not taken is destroyed, so values that
// own resources (a raced socket guard) release them at once. A task whose
// coroutine is gone gets none: at a context's end its frames may be destroyed
// before the set's owner, and their waits' cancellation handlers point into them.
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::rt {

template <class T>
class TaskSet {
 public:
  // One task's outcome: its value, or none when it ended with an exception.
  using Outcome = std::optional<T>;

  explicit TaskSet(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(asio::awaitable<T> task) {
    auto& entry = state_->tasks.emplace_back();
    ++outstanding_;
    asio::co_spawn(state_->ex, run(state_, std::move(task), RunningMark(&entry)),
                   asio::bind_cancellation_slot(entry.signal.slot(), asio::detached));
  }

  // The next outcome in completion order; none once every spawned task has
  // delivered (or after abort_all), and none for a wait that was cancelled.
  asio::awaitable<std::optional<Outcome>> next() {
    if (held_) co_return take(std::exchange(held_, std::nullopt));
    if (outstanding_ == 0) co_return std::nullopt;
    auto [ec, outcome] = co_await state_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    // A wait cancelled after its outcome was already taken from the channel
    // (a race against a deadline that the loop saw pass in the same turn)
    // keeps the outcome for the next call: the caller drops this answer, and
    // with it a winner of the set's race would be lost.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      held_.emplace(std::move(outcome));
      co_return std::nullopt;
    }
    co_return take(std::move(outcome));
  }

  std::size_t outstanding() const { return outstanding_; }

  // Cancels every running task and drops undelivered outcomes.
  void abort_all() {
    if (!state_ || state_->closed) return;
    state_->closed = true;
    for (auto& t : state_->tasks)
      if (t.running) t.signal.emit(asio::cancellation_type::terminal);
    state_->channel.reset();
    held_.reset();
    outstanding_ = 0;
  }

 private:
  struct Task {
    asio::cancellation_signal signal;
    bool running = true;  // its coroutine's frame exists
  };

  struct State {
    explicit State(asio::any_io_executor e) : ex(e), channel(e, 64) {}
    asio::any_io_executor ex;
    asio::experimental::channel<void(std::error_code, Outcome)> channel;
    std::list<Task> tasks;
    bool closed = false;
  };

  // A parameter of the task's coroutine, so that it goes with the frame however the frame
  // goes: at its end, or destroyed unrun (even before its start) when its context ends.
  class RunningMark {
   public:
    explicit RunningMark(Task* t) : t_(t) {}
    RunningMark(RunningMark&& other) noexcept : t_(std::exchange(other.t_, nullptr)) {}
    RunningMark& operator=(RunningMark&&) = delete;
    ~RunningMark() {
      if (t_) t_->running = false;
    }

   private:
    Task* t_;
  };

  // `mark` is declared after `state`, which holds its task, so that it goes first.
  static asio::awaitable<void> run(std::shared_ptr<State> state, asio::awaitable<T> task,
                                   [[maybe_unused]] RunningMark mark) {
    Outcome outcome;
    try {
      outcome.emplace(co_await std::move(task));
    } catch (...) {
      outcome.reset();
    }
    if (!state->closed) state->channel.try_send(std::error_code{}, std::move(outcome));
  }

  std::optional<Outcome> take(std::optional<Outcome> outcome) {
    --outstanding_;
    return outcome;
  }

  std::shared_ptr<State> state_;
  std::size_t outstanding_ = 0;
  std::optional<Outcome> held_;  // taken by a cancelled wait, given to the next
};

}  // namespace wevi_zivara::rt
