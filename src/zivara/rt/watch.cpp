#include "zivara/rt/watch.hpp"

#include <algorithm>

#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::rt {

std::uint64_t WatchCore::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

bool WatchCore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void WatchCore::publish() {
  std::lock_guard lock(mutex_);
  ++version_;
  wake_locked();
}

void WatchCore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_locked();
}

void WatchCore::wake_locked() {
  for (auto& w : waiters_)
    if (auto slot = w.lock()) slot->wake();
  waiters_.clear();
}

asio::awaitable<bool> WatchCore::changed(std::uint64_t& seen, std::shared_ptr<Wakeup>& wakeup) {
  if (!wakeup) wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (version_ != seen) {
        seen = version_;
        co_return true;
      }
      if (closed_) co_return false;
      // A receiver raced against other waits parks here again and again
      // between changes: it is kept once, and departed waiters are let go.
      std::erase_if(waiters_, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
      if (std::none_of(waiters_.begin(), waiters_.end(),
                       [&](const std::weak_ptr<Wakeup>& w) { return w.lock() == wakeup; }))
        waiters_.push_back(wakeup);
    }
    co_await wakeup->wait();
    if (wakeup->take_cancelled()) co_return false;
    // Woken, and cancelled before it ran again: a race whose other side finished first (a
    // timer due just as the value was replaced) drops this answer, so the change stays
    // unseen for the next wait instead of going with it.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
  }
}

asio::awaitable<bool> until_true(WatchReceiver<bool> rx) {
  for (;;) {
    const bool value = rx.borrow();
    if (value) co_return true;
    const bool alive = co_await rx.changed();
    if (!alive) co_return false;
  }
}

}  // namespace wevi_zivara::rt
