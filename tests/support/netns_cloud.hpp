#pragma once
// Our cloud client run inside a test namespace, and the loop it runs on.
//
//   netns::DrainedNsLoop loop(ns.name());   ASSERT_TRUE(loop.ok());
//   auto cloud = loop.call([&] { return cloud_client_here(base); });   HTTP clients made in `ns`
//   auto v = loop.run(some_awaitable());    runs a coroutine there, waits for its value
//
// A cloud client sends its HTTP requests from a thread of its HTTP client
// (libcurl's), which sits in the namespace of the thread that made it. The
// process-wide clients (`CloudClient::create`) may have been made in the root
// namespace, whose routes lead off this machine, so a client aimed at a
// namespace address is made with clients of its own on a thread inside
// (`cloud_client_here`, called through `loop.call`).
//
// The loop runs in one thread inside the namespace, as the runtime of what
// runs there (detached tasks become its tasks). Before it goes, the work it
// holds runs out, within kReadyLimit: a request still in flight on an HTTP
// thread would otherwise complete onto an io_context that is gone.
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "support/netns.hpp"
#include "support/peers.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test {

// A cloud client for `base` whose HTTP clients (and their threads) are made on the calling thread.
inline wevi_zivara::cloud::CloudClient cloud_client_here(const std::string& base) {
  return wevi_zivara::cloud::CloudClient(base, wevi_zivara::cloud::make_http_client_inner(false),
                                         wevi_zivara::cloud::make_http_client_inner(true));
}

namespace netns {

// The process-wide HTTP clients rebuilt with their driving threads inside the controller's
// namespace while the scope lasts, and rebuilt outside it afterwards: every request made
// through them leaves from that namespace, never from this machine's own.
class ProcessHttpInNamespace {
 public:
  template <class Loop>
  explicit ProcessHttpInNamespace(Loop& loop) {
    loop.call([] {
      (void)wevi_zivara::cloud::shared_http_client();
      (void)wevi_zivara::cloud::direct_http_client();
      wevi_zivara::cloud::reset_cloud_transports();
    });
  }
  ~ProcessHttpInNamespace() { wevi_zivara::cloud::reset_cloud_transports(); }
  ProcessHttpInNamespace(const ProcessHttpInNamespace&) = delete;
  ProcessHttpInNamespace& operator=(const ProcessHttpInNamespace&) = delete;
};

// See above; `enter` failing leaves ok() false and runs nothing.
class DrainedNsLoop {
 public:
  explicit DrainedNsLoop(const std::string& ns) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, ns, p = std::move(entered)]() mutable {
      const bool in = enter(ns);
      p.set_value(in);
      if (in) wevi_zivara::rt::run_in_this_thread(io_);
    });
    ok_ = f.get();
  }
  ~DrainedNsLoop() {
    work_.reset();
    if (ok_) wait_until([&] { return io_.stopped(); }, kReadyLimit);
    io_.stop();
    thread_.join();
  }
  DrainedNsLoop(const DrainedNsLoop&) = delete;
  DrainedNsLoop& operator=(const DrainedNsLoop&) = delete;

  bool ok() const { return ok_; }
  template <class F>
  auto run(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future).get();
  }
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace netns
}  // namespace wevi_test
