#pragma once
// A one-shot channel: one value from one sender to one receiver, possibly
// on different threads. A sender dropped without sending tells the receiver
// so; a send after the receiver is gone fails and the value is dropped.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "zivara/rt/executor_context.hpp"
#include "zivara/rt/wait_slot.hpp"

namespace wevi_zivara::rt {

template <class T>
struct OneshotState {
  explicit OneshotState(asio::any_io_executor ex) : wakeup(std::move(ex)) {}
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitSlot wakeup;
};

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }
  // False when the receiver is gone or a value was sent already.
  bool send(T v) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->receiver_gone || s_->value) return false;
      s_->value.emplace(std::move(v));
    }
    s_->wakeup.wake();
    s_.reset();
    return true;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mutex);
    return !s_->receiver_gone;
  }

 private:
  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      s_->sender_gone = true;
    }
    // Not while a stopped runtime destroys its coroutines: the receiver's
    // frame may be gone already (see queue.hpp).
    if (!s_->wakeup.runtime_stopped()) s_->wakeup.wake();
    s_.reset();
  }
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_gone = true;
  }
  // The value, or none when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(s_->mutex);
        if (s_->value) {
          std::optional<T> out(std::move(s_->value));
          s_->value.reset();
          s_->sender_gone = true;
          co_return out;
        }
        if (s_->sender_gone) co_return std::nullopt;
      }
      co_await s_->wakeup.wait();
    }
  }

 private:
  std::shared_ptr<OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(asio::any_io_executor ex) {
  auto s = std::make_shared<OneshotState<T>>(ex);
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace wevi_zivara::rt
