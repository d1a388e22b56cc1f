#include "zivara/rt/runtime.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace wevi_zivara::rt {

namespace {
thread_local std::optional<asio::any_io_executor> t_current;
}

RuntimeScope::RuntimeScope(asio::any_io_executor ex) : previous_(std::move(t_current)) { t_current = std::move(ex); }

RuntimeScope::~RuntimeScope() { t_current = std::move(previous_); }

std::optional<asio::any_io_executor> current_runtime() { return t_current; }

void run_in_this_thread(asio::io_context& io) {
  RuntimeScope scope(io.get_executor());
  io.run();
}

// Concurrency hint 1: the thread that wakes from the socket wait runs what became ready
// itself, and what a handler posts runs after it on the same thread, instead of an idle
// thread being woken each time to take over the wait (two context switches per received
// record). Work posted from outside the runtime still wakes an idle thread, and the
// context stays locked for its threads.
Runtime::Runtime(std::size_t threads) : io_(1), work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      RuntimeScope scope(io_.get_executor());
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace wevi_zivara::rt

namespace wevi_zivara {

void spawn_detached(std::string name, asio::awaitable<void> service) {
  if (auto ex = rt::current_runtime()) {
    asio::co_spawn(*ex, std::move(service), asio::detached);
    return;
  }
  try {
    std::thread t([name = std::move(name), service = std::move(service)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      try {
        asio::io_context io(1);
        asio::co_spawn(io, std::move(service), asio::detached);
        rt::run_in_this_thread(io);
      } catch (...) {
        // No runtime could be built: the service is dropped unrun.
      }
    });
    t.detach();
  } catch (...) {
    // The system refused the thread: the service is dropped unrun.
  }
}

}  // namespace wevi_zivara
