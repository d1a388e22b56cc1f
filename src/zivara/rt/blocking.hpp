#pragma once
// A pool for work that blocks a thread (name lookups, file hashing, process
// waits), kept apart from the I/O threads.
//
// `run_blocking` hands a function to the pool and resumes the caller on its
// own executor with the result. When the caller is cancelled (for example by
// a time-out) it resumes at once with none; the function still runs to its
// end on the pool and its result is dropped.
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include "zivara/rt/unique_fd.hpp"
#include "zivara/rt/wait_slot.hpp"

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

// The pool for name lookups (4 threads), apart from the shared one: the
// system resolver can hold a thread far past a lookup's time-out (5 s a try
// with a name server that never answers), and the work on the shared pool
// (sealing video frames, hashing files, the UDP self-test a punch answer
// waits for) must not queue behind such lookups.
BlockingPool& lookup_pool();

// The pool for flushing files to the disk while they are still written (2
// threads), apart from the shared one for the same reason: a flush waits for
// the disk, seconds on a slow or network file system, and several downloads
// at once would otherwise hold every thread of the shared pool.
BlockingPool& flush_pool();

// Closes `fd` (if it holds one) on the shared pool. For the path reference a writer
// holds on the file it is about to replace by a rename: the last reference to a
// replaced file frees its blocks as it goes (0.1 s for 256 MiB), which then happens
// there, beside the writer's answer, instead of inside the rename.
void close_on_blocking_pool(UniqueFd fd);

template <class F>
auto run_blocking(BlockingPool& pool, F f) -> asio::awaitable<std::optional<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  // The caller waits in a slot of its own context, and the result waits
  // here, so no value of R passes through a co_await (g++ 12 mishandles
  // some). A context that shuts down while the job runs destroys the wait
  // unresumed, and the job's late wake-up then wakes nobody. (A channel of
  // the context was woken from the pool thread while the context's shutdown
  // had taken its waiters, a null dereference inside the channel.)
  struct State {
    explicit State(asio::any_io_executor ex) : wakeup(std::move(ex)) {}
    std::mutex mutex;
    std::optional<R> result;
    WaitSlot wakeup;
  };
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  asio::post(pool.executor(), [state, f = std::move(f)]() mutable {
    std::optional<R> r;
    r.emplace(f());
    {
      std::lock_guard lock(state->mutex);
      state->result = std::move(r);
    }
    state->wakeup.wake();
  });
  // A cancelled caller resumes at once, with none.
  co_await state->wakeup.wait();
  std::lock_guard lock(state->mutex);
  co_return std::move(state->result);
}

// Runs `f` as one job on `pool`: its result, or the failure text of a job
// that threw ("blocking job failed: <what>") or whose caller was cancelled
// ("blocking job cancelled"). Make the call in a statement of its own and
// await its result after: g++ 12 moves the temporaries of a co_await
// expression into the coroutine frame bytewise, which leaves a lambda holding
// short strings pointing into freed storage.
template <class F>
auto run_blocking_job(BlockingPool& pool, F f) -> asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> {
  using R = std::invoke_result_t<F>;
  using Out = std::expected<R, std::string>;
  auto job = [f = std::move(f)]() mutable -> Out {
    try {
      return Out(f());
    } catch (const std::exception& e) {
      return std::unexpected(std::string("blocking job failed: ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("blocking job failed"));
    }
  };
  auto waiting = run_blocking(pool, std::move(job));
  auto r = co_await std::move(waiting);
  if (!r) co_return std::unexpected(std::string("blocking job cancelled"));
  co_return std::move(*r);
}

}  // namespace wevi_zivara::rt
