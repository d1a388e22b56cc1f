// The per-host connect lock: an asynchronous mutex a connect path holds
// across its whole run, so two connects to one host never overlap while
// connects to different hosts run in parallel.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/rt/wait_slot.hpp"

namespace wevi_zivara_app_lib {

class ConnectLock {
 public:
  // Held until destroyed.
  class Guard {
   public:
    explicit Guard(ConnectLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    ConnectLock* lock_;
  };

  // Waits until the lock is free and takes it.
  asio::awaitable<Guard> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  // Every waiter is woken at an unlock and tries again, so a waiter that was
  // cancelled meanwhile never holds up the others.
  std::vector<std::shared_ptr<wevi_zivara::rt::WaitSlot>> waiters_;
};

}  // namespace wevi_zivara_app_lib
