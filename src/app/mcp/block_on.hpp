#pragma once
// Waits on the calling thread for a coroutine run on a runtime's executor. The coroutine
// starts on the calling thread and runs there until it first waits; only then do the
// runtime's threads take it on. A call that completes without waiting (a device list, a
// refusal) thus wakes no other thread, and one that waits wakes the caller once.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/strand.hpp>

#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace block_on_detail {

namespace ex = asio::execution;

// True on a thread while block_on starts a coroutine on it.
inline bool& starting_here() {
  thread_local bool starting = false;
  return starting;
}

// Marks the calling thread as starting a coroutine for the scope's lifetime.
class StartingHere {
 public:
  StartingHere() : previous_(std::exchange(starting_here(), true)) {}
  ~StartingHere() { starting_here() = previous_; }
  StartingHere(const StartingHere&) = delete;
  StartingHere& operator=(const StartingHere&) = delete;

 private:
  const bool previous_;
};

// The runtime's executor, except that work it may run at once (not "never blocking") runs
// at once on a thread inside block_on's start. Under a strand this starts the coroutine
// with the strand held by the calling thread, so its handlers still never run on two
// threads at once.
class InlineStartExecutor {
 public:
  // Two arguments, none defaulted: a one-argument constructor would make the executor's
  // own copy ask whether it converts to any_io_executor while it is being defined.
  InlineStartExecutor(asio::any_io_executor inner, bool never_blocking) noexcept
      : inner_(std::move(inner)), never_(never_blocking) {}

  template <class F>
  void execute(F&& f) const {
    if (!never_ && starting_here()) {
      std::forward<F>(f)();
      return;
    }
    inner_.execute(std::forward<F>(f));
  }

  asio::execution_context& query(ex::context_t) const noexcept { return asio::query(inner_, ex::context); }
  ex::blocking_t query(ex::blocking_t) const noexcept {
    return never_ ? ex::blocking_t(ex::blocking.never) : ex::blocking_t(ex::blocking.possibly);
  }
  InlineStartExecutor require(ex::blocking_t::never_t p) const {
    return InlineStartExecutor(asio::require(inner_, p), true);
  }
  InlineStartExecutor require(ex::blocking_t::possibly_t p) const {
    return InlineStartExecutor(asio::prefer(inner_, p), false);
  }
  InlineStartExecutor require(ex::outstanding_work_t::tracked_t p) const { return rewrapped(p); }
  InlineStartExecutor require(ex::outstanding_work_t::untracked_t p) const { return rewrapped(p); }
  InlineStartExecutor require(ex::relationship_t::fork_t p) const { return rewrapped(p); }
  InlineStartExecutor require(ex::relationship_t::continuation_t p) const { return rewrapped(p); }

  friend bool operator==(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.never_ == b.never_;
  }
  friend bool operator!=(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept { return !(a == b); }

 private:
  template <class P>
  InlineStartExecutor rewrapped(P p) const {
    return InlineStartExecutor(asio::prefer(inner_, p), never_);
  }

  asio::any_io_executor inner_;
  bool never_;
};

// The waiting thread's own queue: the coroutine's completion goes here, so the waiting
// thread runs it (at once when the coroutine finished during its start).
class CallerQueue {
 public:
  // Notifies under the lock: the waiting thread, once it has run the last
  // completion, returns and destroys this queue.
  void push(std::move_only_function<void()> f) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(f));
    wake_.notify_one();
  }
  // Runs what arrives until `done` is true.
  void run_until(const bool& done) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!queue_.empty()) {
        auto f = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        f();
        lock.lock();
      }
      if (done) return;
      wake_.wait(lock);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
};

class CallerExecutor {
 public:
  explicit CallerExecutor(CallerQueue& queue) noexcept : queue_(&queue) {}
  template <class F>
  void execute(F&& f) const {
    queue_->push(std::forward<F>(f));
  }
  // A push never blocks.
  ex::blocking_t query(ex::blocking_t) const noexcept { return ex::blocking.never; }
  CallerExecutor require(ex::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.queue_ == b.queue_; }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return !(a == b); }

 private:
  CallerQueue* queue_;
};

}  // namespace block_on_detail

// The result of `a`, run on a strand of its own (its awaitable operators must not
// complete on two threads at once). The calling thread must not be one of the runtime's.
template <class T>
T block_on(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  using namespace block_on_detail;
  CallerQueue queue;
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  {
    // What the coroutine starts on this thread sees the runtime as its own.
    wevi_zivara::rt::RuntimeScope scope(ex);
    StartingHere starting;
    asio::co_spawn(asio::strand<InlineStartExecutor>(InlineStartExecutor(ex, false)), std::move(a),
                   asio::bind_executor(CallerExecutor(queue), [&](std::exception_ptr e, T value) {
                     if (e)
                       failure = e;
                     else
                       result.emplace(std::move(value));
                     done = true;
                   }));
  }
  queue.run_until(done);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace wevi_zivara_app_lib::mcp
