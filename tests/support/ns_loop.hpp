#pragma once
// An io_context run by one thread inside a test namespace, so that every
// socket its coroutines open lives there.
//
//   netns::NsLoop loop(ns.name());   ASSERT_TRUE(loop.ok());
//   auto v = loop.run(some_awaitable());   runs a coroutine there, waits for its value
//   auto w = loop.call([&] { ... });       runs a plain function there, waits for its value
//   loop.io()                              the io_context, for co_spawn of background work
//
// When the namespace cannot be entered (checked by inode), nothing runs and
// ok() is false.
#include <future>
#include <string>

#include "support/io_loop.hpp"
#include "support/netns.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test::netns {

class NsLoop : public IoLoop {
 public:
  explicit NsLoop(const std::string& ns) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    threads_.emplace_back([&io = io(), ns, p = std::move(entered)]() mutable {
      const bool in = enter(ns);
      p.set_value(in);
      if (in) wevi_zivara::rt::run_in_this_thread(io);
    });
    ok_ = f.get();
  }

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace wevi_test::netns
