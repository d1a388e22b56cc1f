#pragma once
// A bounded first-in first-out hand-over from non-waiting senders to one
// receiver: offering to a full queue, or after the receiver is gone, drops
// the item (like a lost datagram). Closing the receiving end destroys what
// still waits.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zivara/udp_stream/wake_signal.hpp"

namespace wevi_zivara::udp_stream {

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(asio::any_io_executor ex, std::size_t bound) : bound_(bound), wake_(ex) {}

  bool offer(T item) {
    {
      std::lock_guard lock(m_);
      if (receiver_gone_ || items_.size() >= bound_) return false;
      items_.push_back(std::move(item));
    }
    wake_.notify();
    return true;
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(m_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }
  // The next item; none once the sending side is closed and nothing waits.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto item = try_pop()) co_return item;
      {
        std::lock_guard lock(m_);
        if (sender_gone_) co_return std::nullopt;
      }
      co_await wake_.wait();
    }
  }
  // Returns once an item waits or the sending side is closed, taking
  // nothing: a wait given up (raced against others) loses no item.
  asio::awaitable<void> wait_ready() {
    while (!ready()) co_await wake_.wait();
  }
  // Closed for sending with nothing left.
  bool finished() {
    std::lock_guard lock(m_);
    return sender_gone_ && items_.empty();
  }
  void close_receiving() {
    std::deque<T> dropped;
    std::lock_guard lock(m_);
    receiver_gone_ = true;
    dropped.swap(items_);
  }
  void close_sending() {
    {
      std::lock_guard lock(m_);
      sender_gone_ = true;
    }
    wake_.notify();
  }

 private:
  bool ready() {
    std::lock_guard lock(m_);
    return sender_gone_ || !items_.empty();
  }

  std::size_t bound_;
  std::mutex m_;
  std::deque<T> items_;
  bool receiver_gone_ = false, sender_gone_ = false;
  WakeSignal wake_;
};

// The receiving end; dropping it closes the queue for the senders.
template <class T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<BoundedQueue<T>> q) : q_(std::move(q)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      if (q_) q_->close_receiving();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~BoundedReceiver() {
    if (q_) q_->close_receiving();
  }
  asio::awaitable<std::optional<T>> pop() { return q_->pop(); }
  std::optional<T> try_pop() { return q_->try_pop(); }
  asio::awaitable<void> wait_ready() { return q_->wait_ready(); }
  bool finished() { return q_->finished(); }

 private:
  std::shared_ptr<BoundedQueue<T>> q_;
};

}  // namespace wevi_zivara::udp_stream
