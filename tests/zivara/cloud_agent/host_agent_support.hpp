// Our mesh agent as a hosting device against the test cloud: the host backend of
// tests/support/host behind it, the relay-open admission and the relay certificate cache
// on stores of the test's own (with an authority key made at run time), and our controller
// reaching the host through the test cloud's relay.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_cloud_support.hpp"
#include "agent_fixture.hpp"
#include "proto/signal/envelope.hpp"
#include "relay_cert_signer.hpp"
#include "support/host/fake_backend.hpp"
#include "zivara/client/connect.hpp"

namespace wevi_test {

// A relay_open message as the cloud sends it.
inline nlohmann::json relay_open(const std::string& sid, const std::string& url, const std::string& host_token,
                                 bool is_self_hosted = false,
                                 std::optional<wevi_zivara::cloud::OfficialRelayNodeCert> cert = std::nullopt) {
  using E = wevi_proto::cloud::SignalEnvelope;
  return nlohmann::json::parse(
      E(E::RelayOpen{sid, "dev-agent-test", url, host_token, is_self_hosted, std::move(cert)}).serialize_json());
}

class HostAgentTest : public AgentTest {
 protected:
  explicit HostAgentTest(std::vector<std::string> also_hosts = {}) : AgentTest(std::move(also_hosts)) {
    init_test_pinned_hosts();
    unset_proxies(env_);
    pin.held = relay_authority.pubkey_hex();
    // UDP works; the multiplexer is the test's to set.
    punch.udp_preflight = [] {
      wevi_zivara::preflight::UdpPreflightReport r;
      r.status = wevi_zivara::preflight::UdpPreflightStatus::Ok;
      return r;
    };
    punch.blocking = &blocking;
    punch.punch_towards = [](const std::vector<std::string>&) {};
  }

  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(relay_authority.ready());
    TraceRecorder::get().take();
  }

  // Host relay sessions outlive the agent: the legs still waiting at the relay are closed,
  // and the sessions are over once they let go of the backend.
  void TearDown() override {
    AgentTest::TearDown();
    ASSERT_TRUE(cloud.script({{"cmd", "relay_close_waiting"}}));
    EXPECT_TRUE(eventually([&] { return backend.use_count() == 1; }, 30s)) << "a host relay session outlived the test";
  }

  wevi_zivara::cloud::MeshAgentEnv host_env() {
    auto e = env();
    e.relay_certs = &certs;
    e.key_pin = pin.pin();
    e.self_hosted = &self_hosted;
    e.punch = punch;
    return e;
  }

  // Starts the agent with the host backend and waits until it is registered on `conn`, the
  // fixture's `nth` connection.
  void start_host(std::string base, wevi_proto::cloud::MeshDeviceRegistration reg = test_registration(),
                  std::size_t nth = 1) {
    handle.emplace(
        wevi_zivara::cloud::spawn_cloud_mesh_agent(std::move(base), token, std::move(reg), backend, host_env()));
    conn = registered_conn(nth).conn;
    pings = 0;
  }
  void start_host() { start_host(cloud.base_url()); }

  static std::string relay_path(const std::string& sid) { return "/v1/relay/" + sid; }
  std::string relay_url(const std::string& sid) const {
    return "ws://127.0.0.1:" + std::to_string(cloud.port()) + relay_path(sid);
  }

  // True once the host's leg of `sid` waits at the relay.
  bool host_dialled(const std::string& sid, std::chrono::milliseconds limit = 20s) {
    for (const auto& e : cloud.wait_relay_event("relay_waiting", relay_path(sid), 1, limit))
      if (e.value("role", "") == "host") return true;
    return false;
  }
  // The query of each request so far whose path names `sid`.
  std::vector<std::string> dial_queries(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests_for())
      if (r.value("path", "").find(sid) != std::string::npos) out.push_back(r.value("query", ""));
    return out;
  }

  // Our controller through the relay, with the host's PIN.
  wevi_zivara::client::ClientResult connect_controller(const std::string& sid) {
    wevi_zivara::client::ConnectArgs a;
    a.address = relay_url(sid) + "?role=controller&token=" + random_token();
    a.client_name = "Relay Open Controller";
    a.client_platform = "linux";
    a.security_pin = *backend->pin;
    return run_on(runtime, wevi_zivara::client::connect_via_relay_with_account(std::move(a), {}));
  }

  ScopedEnv env_;
  std::shared_ptr<host::NiceFakeHostBackend> backend = std::make_shared<host::NiceFakeHostBackend>(unique_name("h"));
  wevi_zivara::cloud::test::RelayAuthority relay_authority;
  wevi_zivara::cloud::test::FakePin pin;
  wevi_zivara::cloud::OfficialRelayCertCache certs;
  wevi_zivara::cloud::TrustedSelfHostedAuthorities self_hosted;
  wevi_zivara::rt::BlockingPool blocking{1};
  wevi_zivara::cloud::PunchSources punch = wevi_zivara::cloud::PunchSources::production();
  wevi_zivara::rt::Runtime runtime{2};
};

}  // namespace wevi_test
