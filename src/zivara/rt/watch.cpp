#include "zivara/rt/watch.hpp"

#include "zivara/rt/executor_context.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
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
  for (auto& w : waiters_) {
    auto ch = w.lock();
    // A waiter of a stopped runtime is being destroyed with it (a sender
    // closed from a coroutine frame the runtime destroys): leave it be.
    if (!ch || runtime_stopped(ch->get_executor())) continue;
    // A full channel already holds a pending wake-up; that is enough.
    ch->try_send(std::error_code{}, true);
  }
  waiters_.clear();
}

asio::awaitable<bool> WatchCore::changed(std::uint64_t& seen, std::shared_ptr<Wakeup>& wakeup) {
  if (!wakeup) wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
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
    auto [ec, woken] = co_await wakeup->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !woken) co_return false;  // cancelled
  }
}

}  // namespace wevi_zivara::rt
