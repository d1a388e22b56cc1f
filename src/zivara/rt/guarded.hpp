#pragma once
// A value behind a lock that remembers a holder that failed half-way.
//
// `Guarded<T>` (exclusive) and `SharedGuarded<T>` (readers-writer) run a
// function on the value while holding the lock. When that function throws,
// the lock is marked poisoned and every later access fails with the text
// "<name> poisoned" instead of seeing a half-updated value; the exception
// itself never leaves the wrapper. Locks are held only for the function's
// duration: never across a wait, never two at once.
#include <atomic>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace wevi_zivara::rt {

template <class T, class Mutex>
class BasicGuarded {
 public:
  template <class... A>
  explicit BasicGuarded(std::string name, A&&... init) : name_(std::move(name)), value_(std::forward<A>(init)...) {}

  // Runs f(T&) under the exclusive lock.
  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
    std::unique_lock lock(mutex_);
    return run(std::forward<F>(f), value_);
  }

  // Runs f(const T&) under the shared lock (exclusive for a plain mutex).
  template <class F>
  auto read(F&& f) const -> std::expected<std::invoke_result_t<F, const T&>, std::string> {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mutex_);
      return run(std::forward<F>(f), static_cast<const T&>(value_));
    } else {
      std::unique_lock lock(mutex_);
      return run(std::forward<F>(f), static_cast<const T&>(value_));
    }
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }

 private:
  template <class F, class V>
  auto run(F&& f, V& v) const -> std::expected<std::invoke_result_t<F, V&>, std::string> {
    using R = std::invoke_result_t<F, V&>;
    if (poisoned()) return std::unexpected(name_ + " poisoned");
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(v);
        return {};
      } else {
        return std::forward<F>(f)(v);
      }
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      return std::unexpected(name_ + " poisoned");
    }
  }

  std::string name_;
  mutable Mutex mutex_;
  mutable std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
using Guarded = BasicGuarded<T, std::mutex>;
template <class T>
using SharedGuarded = BasicGuarded<T, std::shared_mutex>;

}  // namespace wevi_zivara::rt
