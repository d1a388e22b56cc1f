// Our mesh agent against the test cloud: the agent started on its own thread
// with a manual clock, fixed address sources and a network profile cache of
// the test's own key; the cloud fixture as signaling server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/trace_recorder.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/net_profile/support.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_test {

using namespace std::chrono_literals;

// A mesh node as the cloud lists it, online, with no addresses or targets.
inline nlohmann::json mesh_node_json(const std::string& id) {
  return {{"device_id", id},
          {"user_id", "u"},
          {"display_name", id},
          {"os_platform", "linux"},
          {"node_kind", "linux_desktop"},
          {"public_key_hex", ""},
          {"online", true},
          {"wrp_port", 1},
          {"lan_addrs", nlohmann::json::array()},
          {"wan_addrs", nlohmann::json::array()},
          {"requires_pin", false},
          {"targets", nlohmann::json::array()},
          {"last_seen_ms", 1}};
}

// Sources that answer at once with what the test set.
struct FixedAddrSources {
  std::vector<std::string> lan{"192.168.7.20:47001"};
  std::vector<std::string> portmap;
  std::vector<std::string> mux;
  std::optional<asio::ip::address> stun;
  std::optional<std::string> whoami;

  wevi_zivara::cloud::SignalAddrSources sources() const {
    wevi_zivara::cloud::SignalAddrSources s;
    s.lan_ips = [lan = lan](std::uint16_t) { return lan; };
    s.portmap_wan = [p = portmap] { return p; };
    s.mux_wan = [m = mux](std::chrono::milliseconds) -> asio::awaitable<std::vector<std::string>> { co_return m; };
    s.stun = [st = stun](std::chrono::milliseconds) -> asio::awaitable<std::optional<asio::ip::address>> {
      co_return st;
    };
    s.whoami = [w = whoami](std::string_view) { return w; };
    return s;
  }
};

// The agent's warnings since the last call.
inline std::vector<std::string> agent_warnings() {
  std::vector<std::string> out;
  for (auto& l : TraceRecorder::get().take())
    if (l.starts_with("wevi_zivara::cloud")) out.push_back(l);
  return out;
}

inline nlohmann::json envelope(const std::string& type, nlohmann::json payload) {
  return {{"type", type}, {"payload", std::move(payload)}};
}

inline wevi_proto::cloud::MeshDeviceRegistration test_registration(std::uint16_t wrp_port = 0) {
  wevi_proto::cloud::MeshDeviceRegistration r;
  r.device_id = "dev-agent-test";
  r.display_name = "Agent Test";
  r.os_platform = "linux";
  r.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  r.public_key_hex = std::string(64, 'a');
  r.wrp_port = wrp_port;
  r.lan_addrs = {"10.9.9.9:1"};
  r.wan_addrs = {"198.51.100.7:47001"};
  return r;
}

class AgentTest : public ::testing::Test {
 protected:
  explicit AgentTest(std::vector<std::string> also_hosts = {}) : cloud(also_hosts) {}

  void SetUp() override { ASSERT_TRUE(cloud.started()); }

  void TearDown() override {
    if (handle) {
      handle->stop_signal->send(true);
      EXPECT_TRUE(agent_ended());
    }
  }

  wevi_zivara::cloud::MeshAgentEnv env() {
    wevi_zivara::cloud::MeshAgentEnv e;
    e.clock = &clock;
    e.clock_poll = 5ms;
    e.resolve_bases = [this](std::string_view configured) {
      wevi_zivara::cloud::ResolvedCloudBase r{std::string(configured), fallbacks};
      return r;
    };
    e.addrs = addrs.sources();
    e.profiles = &profiles;
    return e;
  }

  void start(std::string base, wevi_proto::cloud::MeshDeviceRegistration reg = test_registration(),
             std::shared_ptr<wevi_zivara::server::ZivaraHostBackend> backend = nullptr) {
    handle.emplace(
        wevi_zivara::cloud::spawn_cloud_mesh_agent(std::move(base), token, std::move(reg), std::move(backend), env()));
  }
  void start() { start(cloud.base_url()); }

  // Waits until `done` holds (the agent writes its cells from its own thread).
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The agent's task has ended once it let go of its copies of the cells.
  bool agent_ended(std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return handle->online.use_count() == 1; }, limit);
  }

  // The first connection, registered and confirmed.
  CloudFixture::SignalConn registered_conn(std::size_t nth = 1) {
    auto conn = cloud.wait_signal_open(nth);
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE(cloud.wait_signal_messages(conn->conn, "register_device", 1));
    EXPECT_TRUE(eventually([&] { return handle->online->load(); }));
    return *conn;
  }

  // Moves the clock on by one heartbeat period and waits for the heartbeat numbered `n`.
  bool next_heartbeat(int conn, std::size_t n) {
    clock.advance(10s);
    return cloud.wait_signal_messages(conn, "heartbeat", n);
  }

  // Sends the message on `conn`, then a ping: once its pong is back the message was handled.
  void send_handled(const nlohmann::json& msg) {
    ASSERT_TRUE(cloud.signal_send({{"json", msg}}));
    ASSERT_TRUE(cloud.signal_send({{"op", "ping"}, {"data", "p" + std::to_string(++pings)}}));
    ASSERT_TRUE(cloud.wait_signal_frames(conn, "pong", pings));
  }
  static std::vector<std::string> warnings() { return agent_warnings(); }

  CloudFixture cloud;
  int conn = 0;  // the connection send_handled uses
  std::size_t pings = 0;
  wevi_zivara::rt::ManualClock clock;
  Authority authority;
  wevi_zivara::net_profile::NetworkProfileCache profiles{authority.pubkey_hex(), clock};
  FixedAddrSources addrs;
  std::vector<std::string> fallbacks;
  std::string token = "at-test-" + std::to_string(::getpid());
  std::optional<wevi_zivara::cloud::CloudMeshHandle> handle;
};

}  // namespace wevi_test
