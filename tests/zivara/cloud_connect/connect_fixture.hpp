// Our host on 127.0.0.1 (the real listener over the fake backend), a silent
// listener that holds connections without answering, a client runtime, a
// temporary pinned-host store, and race inputs over an injected view of
// this controller's network (so no test depends on this machine's
// interfaces, STUN or broadcasts).
#pragma once

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "proto/diag/diag.hpp"
#include "support/host/fake_backend.hpp"
#include "support/ports.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/listener.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace wevi_test::cloud_connect {

using namespace std::chrono_literals;
namespace cc = wevi_zivara::cloud;
namespace cl = wevi_zivara::client;
using wevi_proto::cloud::TransportPathKind;

// One pinned-host store in a temporary directory for the whole process.
inline void use_connect_test_pins() {
  static TempDir dir;
  static bool done = [] {
    wevi_zivara::e2ee::init_global_pinned_hosts(dir.path());
    return true;
  }();
  (void)done;
}

template <class F>
bool holds_within(F cond, std::chrono::milliseconds limit = 20'000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Runs coroutines on a strand of a two-thread runtime.
class ConnectRuntime {
 public:
  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    asio::co_spawn(asio::make_strand(rt_.executor()), deliver(std::move(a), p), asio::detached);
    return fut;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    auto fut = start(std::move(a));
    if (fut.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in 120 s";
      std::abort();
    }
    return fut.get();
  }
  asio::any_io_executor executor() { return rt_.executor(); }

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> a, std::shared_ptr<std::promise<T>> p) {
    p->set_value(co_await std::move(a));
  }
  wevi_zivara::rt::Runtime rt_{2};
};

// Our host's listener on `ip` at a free port, stopped when dropped.
class LoopbackHost {
 public:
  explicit LoopbackHost(std::string id, std::string ip = "127.0.0.1")
      : backend(std::make_shared<host::NiceFakeHostBackend>(id)), host_id(std::move(id)) {
    auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
    stop_.emplace(std::move(tx));
    auto p =
        wevi_zivara::server::spawn_wrp_host_server(ip + ":" + std::to_string(wevi_test::free_port(ip)), backend, rx);
    EXPECT_TRUE(p.has_value()) << p.error();
    port = p.value_or(0);
    address = ip + ":" + std::to_string(port);
  }
  ~LoopbackHost() {
    stop_->send(true);
    holds_within([&] { return backend.use_count() == 1; });
  }
  std::shared_ptr<host::NiceFakeHostBackend> backend;
  std::string host_id;
  std::uint16_t port = 0;
  std::string address;

 private:
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop_;
};

// How many connections the silent listeners sharing it hold at once. A
// connection counts as held until its peer's close has arrived, which is
// checked at each accept: a listener's own thread may notice a close later
// than another listener accepts the next connection.
struct OpenCounter {
  std::atomic<int> accepted{0}, most{0};

  void opened(int fd) {
    std::lock_guard lock(mutex);
    std::erase_if(fds, [](int held) {
      pollfd p{held, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    });
    fds.insert(fd);
    ++accepted;
    most = std::max(most.load(), static_cast<int>(fds.size()));
  }
  void closed(int fd) {
    std::lock_guard lock(mutex);
    fds.erase(fd);
  }
  // Connections whose close this listener has not yet read.
  int open() const {
    std::lock_guard lock(mutex);
    return static_cast<int>(fds.size());
  }

 private:
  mutable std::mutex mutex;
  std::set<int> fds;
};

// Accepts on `ip` and holds each connection, silent, until the peer closes
// it, counting in a counter that several listeners may share.
class SilentListener {
 public:
  explicit SilentListener(std::string ip = "127.0.0.1",
                          std::shared_ptr<OpenCounter> counter = std::make_shared<OpenCounter>())
      : counter_(std::move(counter)), acceptor_(io_, {asio::ip::make_address(ip), 0}) {
    port = acceptor_.local_endpoint().port();
    address = ip + ":" + std::to_string(port);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentListener() {
    io_.stop();
    thread_.join();
  }
  const OpenCounter& counter() const { return *counter_; }
  std::uint16_t port = 0;
  std::string address;

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      counter_->opened(s.native_handle());
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      drain(sock);
      accept();
    });
  }
  void drain(std::shared_ptr<asio::ip::tcp::socket> s) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(asio::buffer(*buf), [this, s, buf](std::error_code ec, std::size_t) {
      if (ec) {
        counter_->closed(s->native_handle());
        return;
      }
      drain(s);
    });
  }
  std::shared_ptr<OpenCounter> counter_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A host id no other test uses (the pinned-host store is shared).
inline std::string fresh_host_id(std::string_view tag) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", tag, ::getpid(), ++n);
}

// A view of a controller on 127.0.0.1 whose UDP is closed, with a quick profile.
inline cc::LocalNetView loopback_net() {
  cc::LocalNetView v;
  v.my_lan_addrs = {"127.0.0.1:0"};
  v.profile.lan_probe_timeout_ms = 400;
  v.profile.wan_probe_timeout_ms = 400;
  v.physical_route = [](const wevi_zivara::ws::Ipv4Bytes&) { return false; };
  v.virtual_route = [](const wevi_zivara::ws::Ipv4Bytes&) { return false; };
  return v;
}

// The loopback view for races that reach our real host: its probes may last
// as long as a handshake with it takes on a machine busy with other test
// programs under the sanitizers (the longest LAN probe a profile may give).
// The quick profile's 400 ms, which ends the silent probes soon, was
// outlasted there ("direct P2P unreachable").
inline cc::LocalNetView host_reaching_net() {
  auto v = loopback_net();
  v.profile.lan_probe_timeout_ms = v.profile.wan_probe_timeout_ms = 3000;
  return v;
}

// The instant LAN probe and the hole-punch step stand still and answer nothing
// unless a test says otherwise; probes go to the real connect.
inline cc::SmartConnectEnv quiet_env(cc::LocalNetView net = loopback_net()) {
  cc::SmartConnectEnv env;
  env.local_net = [net](const cc::CloudClient*) { return net; };
  env.direct = cc::DirectStageEnv::production();
  env.direct.instant_lan_probe = [](std::string, std::vector<std::string>,
                                    std::uint64_t) -> asio::awaitable<std::optional<std::string>> {
    co_return std::nullopt;
  };
  env.direct.punch_step = [](cc::HolePunchInputs) -> asio::awaitable<cc::HolePunchResult> {
    co_return cc::HolePunchResult{};
  };
  return env;
}

inline wevi_proto::cloud::MeshNodeSummary node_of(std::string id, std::vector<std::string> lan,
                                                  std::vector<std::string> wan = {}) {
  wevi_proto::cloud::MeshNodeSummary n;
  n.device_id = std::move(id);
  n.lan_addrs = std::move(lan);
  n.wan_addrs = std::move(wan);
  return n;
}

inline cc::SmartConnectInputs race_inputs(wevi_proto::cloud::MeshNodeSummary node,
                                          std::optional<std::string> pin = std::nullopt,
                                          cc::LocalNetView net = loopback_net()) {
  cc::SmartConnectInputs in;
  in.security_pin = std::move(pin);
  in.controller_device_id = "controller-under-test";
  in.controller_device_name = "Controller Under Test";
  in.controller_os = "linux";
  in.target = std::move(node);
  in.env = quiet_env(std::move(net));
  return in;
}

// A relay stage that connects to `address` (or fails with `error`) after
// `delay`, keeping the client it made so a test can see it torn down.
struct ScriptedRelay {
  std::string address;
  std::optional<std::string> error;
  std::chrono::milliseconds delay{0};
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> called_at;
  std::optional<cc::RelayStageInputs> seen;
  std::shared_ptr<cl::WrpZivaraClient> client;

  cc::RelayStage stage() {
    return [this](cc::RelayStageInputs in) -> asio::awaitable<cc::StageResult> {
      {
        std::lock_guard lock(m);
        called_at = std::chrono::steady_clock::now();
        seen = in;
      }
      if (delay.count()) co_await wevi_zivara::rt::sleep_for(delay);
      if (error) co_return cc::StageResult(std::unexpect, *error);
      cl::ConnectArgs a;
      a.address = address;
      a.client_name = in.controller_device_name;
      a.client_platform = in.controller_os;
      a.security_pin = in.security_pin;
      auto ctx = in.context;
      ctx.expected_host_id.reset();  // this stand-in reaches whatever host is there
      auto s = co_await cl::connect_probe_with_account(std::move(a), std::move(ctx));
      if (!s) co_return cc::StageResult(std::unexpect, s.error());
      if (auto* c = std::get_if<std::shared_ptr<cl::WrpZivaraClient>>(&s->v)) {
        std::lock_guard lock(m);
        client = *c;
      }
      co_return cc::StageWin{cc::ProbeStageAbortGuard(std::move(*s)), TransportPathKind::OfficialRelay};
    };
  }
};

// The process's diagnostic log, started once in a temporary directory.
inline std::string race_diag_text() {
  return wevi_proto::diag::get_diagnostic_log_snapshot(10'000, false, false).log_text;
}
inline void use_connect_test_diag_log() {
  static TempDir dir;
  static bool done = [] {
    wevi_proto::diag::init_diagnostic_logger("wevi-remote", "0.1.8", dir.path());
    return true;
  }();
  (void)done;
  wevi_proto::diag::clear_diagnostic_logs();
}

class ScriptedRelayRace : public testing::Test {
 protected:
  void SetUp() override {
    use_connect_test_pins();
    use_connect_test_diag_log();
  }
  // Relay allowed through a self-hosted relay record; the relay stage is scripted.
  cc::SmartConnectInputs inputs(wevi_proto::cloud::MeshNodeSummary node, std::optional<std::string> pin,
                                cc::LocalNetView net = loopback_net()) {
    auto in = race_inputs(std::move(node), std::move(pin), std::move(net));
    in.self_hosted_relay = &relay_node_;
    in.env.relay = relay_.stage();
    return in;
  }
  cc::RaceResult run(cc::SmartConnectInputs in) { return rt_.run(cc::smart_connect_mesh_node_internal(std::move(in))); }

  ConnectRuntime rt_;  // first: destroyed last, after every client it served
  wevi_proto::cloud::SelfHostedRelayNode relay_node_;
  ScriptedRelay relay_;
};

}  // namespace wevi_test::cloud_connect
