#pragma once
// A change-notified value with one sender and any number of receivers.
//
// `changed()` waits until the value has been replaced since the receiver last
// looked, and answers true; it answers false as soon as the sender is gone
// (and stays false), so a receiver loop `while (co_await rx.changed())` ends
// instead of spinning when its sender vanishes. Sending and borrowing are
// thread-safe; each receiver is used by one task at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/rt/wait_slot.hpp"

namespace wevi_zivara::rt {

// The value-independent part: version, sender presence and wake-ups.
class WatchCore {
 public:
  // A waiter's slot: safe to wake from any thread, also once the waiter's
  // context is shutting down or gone (it then wakes nobody).
  using Wakeup = WaitSlot;

  std::uint64_t version() const;
  bool closed() const;
  void publish();  // a new value is in place: version + 1, wake every waiter
  void close();    // the sender is gone: wake every waiter

  // Waits until the version differs from `seen` (true, `seen` updated) or the
  // core is closed or the wait cancelled (false, `seen` kept). `wakeup` is the caller's own.
  asio::awaitable<bool> changed(std::uint64_t& seen, std::shared_ptr<Wakeup>& wakeup);

 private:
  void wake_locked();
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::weak_ptr<Wakeup>> waiters_;
};

template <class T>
struct WatchShared {
  explicit WatchShared(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  WatchCore core;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<WatchShared<T>> s) : shared_(std::move(s)), seen_(shared_->core.version()) {}
  WatchReceiver(const WatchReceiver& o) : shared_(o.shared_), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    shared_ = o.shared_;
    seen_ = o.seen_;
    wakeup_.reset();
    return *this;
  }
  // Moves too, so a receiver handed to a coroutine by value is moved rather
  // than copied (g++ 12 may destroy a by-value argument of a call inside a
  // co_await expression twice; a moved-from one holds nothing to release).
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the current value; marks it as seen.
  T borrow() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->core.version();
    return shared_->value;
  }
  bool sender_alive() const { return !shared_->core.closed(); }
  // Whether a value was sent since this receiver last looked; marks nothing seen.
  bool has_changed() const { return shared_->core.version() != seen_; }
  asio::awaitable<bool> changed() { return shared_->core.changed(seen_, wakeup_); }

 private:
  std::shared_ptr<WatchShared<T>> shared_;
  std::uint64_t seen_;
  std::shared_ptr<WatchCore::Wakeup> wakeup_;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<WatchShared<T>> s) : shared_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T v) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->value = std::move(v);
    }
    shared_->core.publish();
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

 private:
  void close() {
    if (shared_) shared_->core.close();
  }
  std::shared_ptr<WatchShared<T>> shared_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<WatchShared<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

// Waits until the value is true (true), or its sender is gone without it
// (false): a stop or cancel signal handed to a task by value.
//
// g++ 12 (before 12.3) lays out the frame of a coroutine wrongly when its body
// declares no variable at its outer level and awaits inside the condition of
// an `if` or a loop (`while (!rx.borrow()) if (!co_await rx.changed()) ...`):
// the frame's copy of a receiver taken by value is garbage from the start (its
// first borrow locks a "mutex" that is none and hangs), and such a coroutine
// may crash as it ends. Here the awaited value is taken by a statement of its own.
asio::awaitable<bool> until_true(WatchReceiver<bool> rx);

}  // namespace wevi_zivara::rt
