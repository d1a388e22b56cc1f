#pragma once
// An unbounded first-in first-out queue between any number of senders and
// one receiver. Pushing never blocks; it fails once the receiver is gone.
// The receiver learns that every sender is gone once the queue is drained.
//
// `wait()` only waits for a change (an item or the last sender leaving); it
// never takes an item, so a receiver may race it against other waits and
// lose nothing when another wait wins: it takes items with `try_pop()`.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "zivara/rt/executor_context.hpp"
#include "zivara/rt/wait_slot.hpp"

namespace wevi_zivara::rt {

template <class T>
class QueueState {
 public:
  explicit QueueState(asio::any_io_executor ex) : wakeup_(std::move(ex)) {}

  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      items_.push_back(std::move(item));
    }
    wake();
    return true;
  }
  // The same, failing at once while `limit` items are queued.
  bool push_below(T item, std::size_t limit) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || items_.size() >= limit) return false;
      items_.push_back(std::move(item));
    }
    wake();
    return true;
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }
  // Empty and no sender left.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return items_.empty() && senders_ == 0;
  }
  bool receiver_alive() const {
    std::lock_guard lock(mutex_);
    return !receiver_gone_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  asio::awaitable<void> wait() {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty() || senders_ == 0) co_return;
    }
    co_await wakeup_.wait();
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) wake();
  }
  // Items still queued are destroyed; later pushes fail.
  void close_receiving() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(items_);
  }

 private:
  // Wakes a waiting receiver, except while a stopped runtime destroys its
  // coroutines: a sender dropped by one frame's destruction would complete
  // the receive of a frame already gone.
  void wake() {
    if (!wakeup_.runtime_stopped()) wakeup_.wake();
  }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  WaitSlot wakeup_;
};

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) { s_->add_sender(); }
  QueueSender(const QueueSender& o) : s_(o.s_) {
    if (s_) s_->add_sender();
  }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() {
    if (s_) s_->drop_sender();
  }
  // False when the receiver is gone (the item is dropped).
  bool push(T item) const { return s_ && s_->push(std::move(item)); }
  // False also while `limit` items are queued: a bounded channel.
  bool push_below(T item, std::size_t limit) const { return s_ && s_->push_below(std::move(item), limit); }
  bool is_closed() const { return !s_ || !s_->receiver_alive(); }
  // Nothing queued right now.
  bool empty() const { return !s_ || s_->size() == 0; }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  std::optional<T> try_pop() { return s_->try_pop(); }
  // Waits until an item is queued or every sender is gone.
  asio::awaitable<void> wait() { return s_->wait(); }
  // No item left and no sender to send one.
  bool finished() const { return s_->finished(); }
  // The next item; none once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto item = s_->try_pop()) co_return item;
      if (s_->finished()) co_return std::nullopt;
      co_await s_->wait();
    }
  }
  void close() {
    if (s_) s_->close_receiving();
  }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue(asio::any_io_executor ex) {
  auto s = std::make_shared<QueueState<T>>(ex);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace wevi_zivara::rt
