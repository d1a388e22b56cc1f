// Our host as a child process and our controller client connected to it, for the
// tests that need a live session: a runtime of two threads, the connect with the
// fixture's PIN, and a registry insert into the state.
#pragma once

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "support/host_fixture/child_host.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test::app_state {

class LiveHost {
 public:
  explicit LiveHost(const std::filesystem::path& root, ChildHostOptions options = {})
      : child(root, HOST_FIXTURE_PATH, std::move(options)) {}

  template <class T>
  T run(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    asio::co_spawn(
        asio::make_strand(runtime.executor()),
        [a = std::move(a), p]() mutable -> asio::awaitable<void> { p->set_value(co_await std::move(a)); },
        asio::detached);
    return fut.get();
  }
  wevi_zivara::client::ClientResult connect() {
    wevi_zivara::client::ConnectArgs args;
    args.address = child.address();
    args.client_name = "state test";
    args.client_platform = "linux";
    args.security_pin = kFixturePin;
    return run(wevi_zivara::client::connect_with_account(std::move(args), {}));
  }

  ChildHost child;
  wevi_zivara::rt::Runtime runtime{2};
};

}  // namespace wevi_test::app_state
