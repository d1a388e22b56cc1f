#include "app/state/connect_lock.hpp"

#include <asio/this_coro.hpp>

namespace wevi_zivara_app_lib {

asio::awaitable<ConnectLock::Guard> ConnectLock::lock() {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto slot = std::make_shared<wevi_zivara::rt::WaitSlot>(ex);
    {
      std::lock_guard hold(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(slot);
    }
    co_await slot->wait();
  }
}

bool ConnectLock::try_lock() {
  std::lock_guard hold(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void ConnectLock::unlock() {
  std::vector<std::shared_ptr<wevi_zivara::rt::WaitSlot>> woken;
  {
    std::lock_guard hold(mutex_);
    locked_ = false;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->wake();
}

}  // namespace wevi_zivara_app_lib
