#pragma once
// Helpers for tests whose bodies are coroutines.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "zivara/rt/runtime.hpp"

// gtest's ASSERT_* return void, which a coroutine cannot.
#define CO_ASSERT(c)                  \
  do {                                \
    if (!(c)) {                       \
      ADD_FAILURE() << "failed: " #c; \
      co_return;                      \
    }                                 \
  } while (0)

namespace wevi_test {

// Runs one coroutine to completion on a fresh single-threaded context and
// checks that it got to its end.
template <class F>
void run_coro(F f) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await f();
        done = true;
      },
      asio::detached);
  wevi_zivara::rt::run_in_this_thread(io);
  ASSERT_TRUE(done);
}

}  // namespace wevi_test
