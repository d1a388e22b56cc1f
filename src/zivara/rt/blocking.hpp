#pragma once
// A pool for work that blocks a thread (name lookups, file hashing, process
// waits), kept apart from the I/O threads.
//
// `run_blocking` hands a function to the pool and resumes the caller on its
// own executor with the result. When the caller is cancelled (for example by
// a time-out) it resumes at once with none; the function still runs to its
// end on the pool and its result is dropped.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::rt {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  asio::thread_pool pool_;
};

// The process's shared pool (4 threads), created on first use.
BlockingPool& default_blocking_pool();

template <class F>
auto run_blocking(BlockingPool& pool, F f) -> asio::awaitable<std::optional<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  // The channel only wakes the caller; the result waits in the shared state,
  // so no value of R passes through a co_await (g++ 12 mishandles some).
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  // The channel belongs to the caller's context. The caller drops it (under
  // the mutex) when it stops waiting, so a job that ends later never touches
  // a channel, or a context, that is gone.
  struct State {
    std::mutex mutex;
    std::optional<Channel> channel;
    std::optional<R> result;
  };
  struct Drop {
    std::shared_ptr<State> s;
    ~Drop() {
      std::lock_guard lock(s->mutex);
      s->channel.reset();
    }
  };
  auto state = std::make_shared<State>();
  state->channel.emplace(co_await asio::this_coro::executor, 1);
  Drop drop{state};
  asio::post(pool.executor(), [state, f = std::move(f)]() mutable {
    std::optional<R> r;
    r.emplace(f());
    std::lock_guard lock(state->mutex);
    if (!state->channel) return;
    state->result = std::move(r);
    state->channel->try_send(std::error_code{}, true);
  });
  const auto woken = co_await state->channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (std::get<0>(woken)) co_return std::nullopt;
  std::lock_guard lock(state->mutex);
  co_return std::move(state->result);
}

}  // namespace wevi_zivara::rt
