// Our host on 127.0.0.1 over the fake backend, a client runtime, a
// temporary pinned-host store and helpers to run client coroutines.
#pragma once

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "support/temp_files.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/server/server_fixture.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace wevi_test::client {

using namespace std::chrono_literals;
namespace cl = wevi_zivara::client;
using host::eventually;

// One pinned-host store in a temporary directory for the whole process.
inline void use_temp_pinned_hosts() {
  static TempDir dir;
  static bool done = [] {
    wevi_zivara::e2ee::init_global_pinned_hosts(dir.path());
    return true;
  }();
  (void)done;
}

class ClientRuntime {
 public:
  // Runs a client coroutine on the runtime and waits for it: 300 s at most, so that only
  // a hang ends it (reading a 4 GiB sparse file took over 60 s on a loaded 2-core machine).
  template <class T>
  T run(asio::awaitable<T> a) {
    auto fut = start(std::move(a));
    if (fut.wait_for(300s) != std::future_status::ready) {
      ADD_FAILURE() << "client coroutine did not finish in 300 s";
      std::abort();
    }
    return fut.get();
  }
  // The result as a future (results need not be default-constructible).
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    // A strand of its own: the coroutine's awaitable operators (time limits
    // on reads and writes) must not complete on two threads at once.
    asio::co_spawn(asio::make_strand(rt_.executor()), deliver(std::move(a), p), asio::detached);
    return fut;
  }
  asio::any_io_executor executor() { return rt_.executor(); }

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
    p->set_value(co_await std::move(a));
  }
  wevi_zivara::rt::Runtime rt_{2};
};

inline wevi_proto::ZivaraTargetSummary target(std::string id) {
  wevi_proto::ZivaraTargetSummary t;
  t.id = std::move(id);
  return t;
}

template <class T>
bool ready_within(std::future<T>& f, std::chrono::seconds limit = 30s) {
  return f.wait_for(limit) == std::future_status::ready;
}

class ClientFixture : public host::ServerFixture {
 protected:
  void SetUp() override {
    use_temp_pinned_hosts();
    cl::set_auth_pending_notifier(nullptr);
  }
  void TearDown() override {
    cl::set_auth_pending_notifier(nullptr);
    cl::set_approval_wait_observer(nullptr);
    host::ServerFixture::TearDown();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  cl::ConnectArgs args(std::optional<std::string> pin = std::nullopt) const {
    cl::ConnectArgs a;
    a.address = address();
    a.client_name = "Client Under Test";
    a.client_platform = "linux";
    a.security_pin = std::move(pin);
    a.trust_this_device = ask_trust_;
    return a;
  }
  // Whether the connects ask the host to trust this controller (a ticket comes only then).
  bool ask_trust_ = false;
  cl::ConnectContext context(const wevi_zivara::rt::Clock* clock = &wevi_zivara::rt::system_clock()) const {
    cl::ConnectContext c;
    c.clock = clock;
    return c;
  }
  cl::ClientResult connect(std::optional<std::string> pin, cl::ConnectContext ctx) {
    return runtime_.run(cl::connect_with_account(args(std::move(pin)), std::move(ctx)));
  }
  cl::ClientResult connect(std::optional<std::string> pin = std::nullopt) { return connect(std::move(pin), context()); }

  // Clocks a test steers, for the controller's context and for the host
  // (`clock_`): members declared before the runtime, since a session's tasks
  // still read them after the test body, until the host stops and the
  // runtime's threads end.
  wevi_zivara::rt::ManualClock controller_clock_, host_clock_;
  ClientRuntime runtime_;
};

}  // namespace wevi_test::client
