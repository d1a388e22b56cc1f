// A listener on a free test port of 127.0.0.1 over the fake backend, stopped
// at the end.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/host/fake_backend.hpp"
#include "support/host/test_controller.hpp"
#include "support/ports.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/listener.hpp"

namespace wevi_test::host {

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

inline std::string unique_host_id() {
  static std::atomic<int> n{0};
  return "host-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

class ServerFixture : public testing::Test {
 protected:
  // By default on a port from the test pool: the host's UDP side takes the
  // listener's number, which, were it an ephemeral one, some other socket
  // could already hold for UDP.
  void start(std::string addr = "") {
    if (addr.empty()) addr = "127.0.0.1:" + std::to_string(wevi_test::free_port());
    auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
    stop_.emplace(std::move(tx));
    wevi_zivara::server::ListenerOptions opts;
    opts.clock = clock_;
    opts.write_stall_limit = write_stall_limit_;
    opts.udp_env = udp_env_;
    auto port = wevi_zivara::server::spawn_wrp_host_server(addr, backend_, rx, opts);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }
  void TearDown() override {
    if (stop_) stop_->send(true);
    // The accept loop and every session drop their backend handle once they see the stop.
    EXPECT_TRUE(eventually([&] { return backend_.use_count() == 1; }));
    // The count is read without ordering. Taking a reference through a weak
    // pointer is an acquiring step on it: what the sessions did with the
    // backend before letting go comes before what a fixture does to it next.
    (void)std::weak_ptr(backend_).lock();
  }

  // Connects, upgrades and runs the key exchange; `receive_buffer` > 0 sets
  // the controller's socket receive buffer.
  std::unique_ptr<TestController> connected(const std::string& local = "", int receive_buffer = 0) {
    auto c = std::make_unique<TestController>();
    c->set_receive_buffer(receive_buffer);
    EXPECT_TRUE(c->connect_and_upgrade(port_, local));
    EXPECT_TRUE(c->handshake());
    return c;
  }
  // Connected and admitted with the PIN.
  std::unique_ptr<TestController> admitted(int receive_buffer = 0) {
    auto c = connected("", receive_buffer);
    c->send_request(wevi_proto::WrpRpcRequest(c->hello(*backend_->pin)), 1);
    auto r = c->receive();
    EXPECT_TRUE(r.message && r.message->get<wevi_proto::event::Welcome>()) << r.text;
    return c;
  }

  std::shared_ptr<NiceFakeHostBackend> backend_ = std::make_shared<NiceFakeHostBackend>(unique_host_id());
  const wevi_zivara::rt::Clock* clock_ = &wevi_zivara::rt::system_clock();
  std::chrono::nanoseconds write_stall_limit_ = wevi_zivara::server::kWriteStallLimit;
  // The listener's UDP multiplexer surroundings (empty: the process's).
  std::optional<wevi_zivara::udp_fast::MuxEnv> udp_env_;
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop_;
  std::uint16_t port_ = 0;
};

}  // namespace wevi_test::host
