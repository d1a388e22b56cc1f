#pragma once
// The asynchronous runtime: one io_context run by a small pool of threads,
// and the "current runtime" of a thread, which `spawn_detached` consults.
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace wevi_zivara::rt {

// Marks the calling thread as running inside the runtime of `ex` for the
// scope's lifetime (scopes nest).
class RuntimeScope {
 public:
  explicit RuntimeScope(asio::any_io_executor ex);
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  std::optional<asio::any_io_executor> previous_;
};

// The runtime the calling thread is inside, if any.
std::optional<asio::any_io_executor> current_runtime();

// Runs `io` on the calling thread inside a RuntimeScope until it has no work.
void run_in_this_thread(asio::io_context& io);

// An io_context with `threads` worker threads, each inside the runtime's
// scope. The thread woken from the socket wait runs the handlers it made
// ready, and what they post, itself; an idle thread is woken for work posted
// from outside the runtime.
// Destruction stops the context and joins the threads.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace wevi_zivara::rt

namespace wevi_zivara {

// Starts a long-lived service and forgets it. Inside a runtime the service
// becomes a task of that runtime and the name is unused; otherwise it gets an
// operating-system thread of that name (Linux keeps the first 15 bytes) with
// its own single-threaded runtime, which is shut down (cancelling what the
// service left behind) once the service's coroutine returns. Failures to
// create the thread or its runtime drop the service unrun, silently.
void spawn_detached(std::string name, asio::awaitable<void> service);

}  // namespace wevi_zivara
