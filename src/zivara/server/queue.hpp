#pragma once
// The session's channels: a thread-safe queue with one consumer that waits on
// a `Wake` it shares with other sources, so one task can wait for "any of
// these is ready" and then take from each in a fixed order.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::server {

// A level of "something happened" for one waiting task: notifications
// between two waits fold into one.
class Wake {
 public:
  explicit Wake(asio::any_io_executor ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(std::error_code{}, true); }
  asio::awaitable<void> wait() { co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }
  // Takes a pending notification at once, if there is one: a wait completes
  // through the executor even then, a round through its queue.
  bool try_take() {
    return ch_.try_receive([](std::error_code, bool) {});
  }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

template <class T>
class MsgQueue {
 public:
  // capacity 0: unbounded.
  MsgQueue(std::shared_ptr<Wake> consumer, std::size_t capacity = 0)
      : wake_(std::move(consumer)), capacity_(capacity) {}

  // False when closed, or full (bounded queues). `wake` false: the caller
  // sees to the consumer itself (it runs the consumer's pass next).
  bool push(T item, bool wake = true) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (capacity_ && items_.size() >= capacity_)) return false;
      items_.push_back(std::move(item));
      size_.store(items_.size(), std::memory_order_release);
    }
    if (wake) wake_->notify();
    return true;
  }
  // An empty queue is seen without the lock: the consumer looks at every
  // source on every pass, and a push it misses wakes it again.
  std::optional<T> try_pop() {
    if (size_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    return item;
  }
  // The front item when `pred` holds for it.
  template <class Pred>
  std::optional<T> try_pop_if(Pred pred) {
    std::lock_guard lock(mutex_);
    if (items_.empty() || !pred(items_.front())) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_->notify();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Closed with nothing left to take.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::atomic<std::size_t> size_{0};  // items_.size(), set under the lock
  bool closed_ = false;
  std::shared_ptr<Wake> wake_;
  std::size_t capacity_;
};

}  // namespace wevi_zivara::server
