// What the connection commands take from the signed-in account: the cloud
// layer's active lease filled from it, the cloud base it names, the network
// profile fetched from that base (the test cloud on loopback), and the mesh
// registration that (re)starts this device's mesh agent against the test
// cloud, hosting or not.
#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/mesh_registration.hpp"
#include "connect_test.hpp"
#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/net_profile/cache.hpp"

namespace {

using namespace wevi_test::connect_commands;
namespace commands = wevi_zivara_app_lib::commands;
using wevi_proto::cloud::DeviceMeshLease;
using wevi_zivara_app_lib::AccountSessionView;

DeviceMeshLease lease_of(std::string user) {
  DeviceMeshLease l;
  l.lease_id = "lease-" + user;
  l.user_id = std::move(user);
  return l;
}

class CloudAccount : public StageTest {
 protected:
  void TearDown() override {
    wevi_zivara::cloud::set_active_cloud_lease(std::nullopt);
    (void)stage.state().cloud_mesh.with([](auto& slot) {
      if (slot) slot->stop_signal->send(true);
      slot.reset();
    });
  }
  void set_account(AccountSessionView view) {
    (void)stage.state().account.with([&](AccountSessionView& a) { a = std::move(view); });
  }
  static AccountSessionView account(bool signed_in, std::optional<std::string> cloud_url,
                                    std::optional<std::string> token, std::optional<DeviceMeshLease> lease) {
    AccountSessionView a;
    a.signed_in = signed_in;
    a.cloud_url = std::move(cloud_url);
    a.access_token = std::move(token);
    a.lease = std::move(lease);
    return a;
  }
  std::optional<std::string> active_user() {
    const auto l = wevi_zivara::cloud::active_cloud_lease();
    return l ? std::optional<std::string>(l->user_id) : std::nullopt;
  }
  std::shared_ptr<wevi_zivara::rt::WatchSender<bool>> agent_stop() {
    return stage.state()
        .cloud_mesh.with([](auto& slot) { return slot ? slot->stop_signal : nullptr; })
        .value_or(nullptr);
  }
};

TEST_F(CloudAccount, ActiveLeaseFilledOnlyWhenEmptyAndSignedIn) {
  struct Case {
    std::string what;
    std::optional<std::string> active_before;
    bool signed_in;
    std::optional<std::string> account_user;
    std::optional<std::string> active_after;
  };
  const std::vector<Case> cases = {
      {"signed in with a lease", std::nullopt, true, "u1", "u1"},
      {"a lease but signed out", std::nullopt, false, "u1", std::nullopt},
      {"signed in without a lease", std::nullopt, true, std::nullopt, std::nullopt},
      {"an active lease is never replaced", "u0", true, "u1", "u0"},
      {"nor cleared", "u0", false, std::nullopt, "u0"},
  };
  for (const auto& c : cases) {
    wevi_zivara::cloud::set_active_cloud_lease(c.active_before ? std::optional(lease_of(*c.active_before))
                                                               : std::nullopt);
    set_account(account(c.signed_in, std::nullopt, std::nullopt,
                        c.account_user ? std::optional(lease_of(*c.account_user)) : std::nullopt));
    commands::ensure_active_cloud_lease_synced(stage.state());
    EXPECT_EQ(active_user(), c.active_after) << c.what;
  }
  wevi_zivara::cloud::set_active_cloud_lease(std::nullopt);
  (void)stage.state().account.with([](auto&) -> int { throw std::runtime_error("poison"); });
  commands::ensure_active_cloud_lease_synced(stage.state());
  EXPECT_EQ(active_user(), std::nullopt) << "a poisoned account holds no lease";
  EXPECT_EQ(commands::active_cloud_base_url(stage.state()), commands::official_cloud_api_base());
}

TEST_F(CloudAccount, CloudBaseOfTheAccount) {
  EXPECT_TRUE(commands::official_cloud_api_base().starts_with("https://"));
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, std::string(commands::official_cloud_api_base())},
      {"   ", std::string(commands::official_cloud_api_base())},
      {" http://127.0.0.1:9/ ", " http://127.0.0.1:9/ "},  // as it stands
  };
  for (const auto& [url, want] : cases) {
    set_account(account(true, url, std::nullopt, std::nullopt));
    EXPECT_EQ(commands::active_cloud_base_url(stage.state()), want) << url.value_or("<none>");
  }
}

TEST_F(CloudAccount, NetworkProfileFromTheAccountsCloud) {
  wevi_test::CloudFixture cloud;
  ASSERT_TRUE(cloud.started());
  const auto before = wevi_zivara::net_profile::active_network_profile();
  set_account(account(true, cloud.base_url(), "at-1", std::nullopt));

  ASSERT_TRUE(cloud.reply("/v1/public/network-profile", {{"status", 503}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("sync_dynamic_network_profile", json::object())),
            "network profile HTTP 503 Service Unavailable");
  EXPECT_EQ(wevi_zivara::net_profile::active_network_profile(), before) << "a failed fetch changes nothing";

  auto profile = before;
  profile.revision = before.revision + 1;
  profile.profile_label = "lab_profile";
  profile.lan_probe_timeout_ms = 700;
  ASSERT_TRUE(
      cloud.reply("/v1/public/network-profile", {{"json", json::parse(wevi_proto::json::write_text(profile))}}));
  const json applied = ok(stage.call("sync_dynamic_network_profile", json::object()));
  EXPECT_EQ(applied.at("profile_label"), "lab_profile");
  EXPECT_EQ(ok(stage.call("get_dynamic_network_profile", json::object())), applied);
  EXPECT_TRUE(wevi_test::wait_until([&] {
    return wevi_test::read_file(stage.data_dir() / "dynamic_net_profile.json").value_or("").find("lab_profile") !=
           std::string::npos;
  })) << "the profile is kept in the data directory";
  const auto reqs = cloud.requests_for("/v1/public/network-profile");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at("headers").value("accept", ""), "application/json");
  (void)wevi_zivara::net_profile::apply_network_profile(before, true);
}

// The registration the agent sends, from the signaling connection `n` (counted from 1).
json registration_on(wevi_test::CloudFixture& cloud, std::size_t n) {
  const auto conn = cloud.wait_signal_open(n);
  if (!conn) return json();
  if (!cloud.wait_signal_messages(conn->conn, "register_device", 1)) return json();
  return cloud.signal_messages(conn->conn, "register_device").at(0)["payload"];
}

wevi_zivara::cloud::MeshAgentEnv loopback_only() {
  wevi_zivara::cloud::MeshAgentEnv env;
  env.addrs.stun = [](std::chrono::milliseconds) -> asio::awaitable<std::optional<asio::ip::address>> {
    co_return std::nullopt;
  };
  env.addrs.mux_wan = [](std::chrono::milliseconds) -> asio::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  return env;
}

TEST_F(CloudAccount, MeshRegistrationRestartsTheAgent) {
  wevi_test::CloudFixture cloud;
  ASSERT_TRUE(cloud.started());
  auto& state = stage.state();
  wevi_test::write_file(stage.data_dir() / "device-name.txt", "Lab Desk");

  // Without a lease nothing starts, whatever `signed_in` says.
  set_account(account(true, cloud.base_url(), "at-1", std::nullopt));
  commands::sync_cloud_mesh_registration_inner(state, loopback_only());
  EXPECT_FALSE(agent_stop());
  EXPECT_EQ(state.agent_host->bound_account_user_id(), std::nullopt);

  // Complete but signed out: it starts, bound to the lease's user, not hosting.
  set_account(account(false, cloud.base_url(), "at-1", lease_of("user-7")));
  commands::sync_cloud_mesh_registration_inner(state, loopback_only());
  const auto first = agent_stop();
  ASSERT_TRUE(first);
  EXPECT_EQ(state.agent_host->bound_account_user_id(), "user-7");
  const json p = registration_on(cloud, 1);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.at("access_token"), "at-1");
  const json& r = p.at("registration");
  EXPECT_EQ(r.at("device_id"), state.device_id);
  EXPECT_EQ(r.at("display_name"), "Lab Desk");
  EXPECT_EQ(r.at("os_platform"), "linux");
  EXPECT_EQ(r.at("node_kind"), "linux_desktop");
  EXPECT_EQ(r.at("apk_flavor"), "full");
  EXPECT_EQ(r.at("public_key_hex"), state.host_pubkey_hex);
  EXPECT_EQ(r.at("wrp_port"), 0);
  EXPECT_EQ(r.at("lan_addrs"), json::array());
  EXPECT_EQ(r.at("targets"), json::array());
  EXPECT_EQ(r.at("requires_pin"), state.agent_host->requires_pin());

  // Hosting: the listening port, the addresses and the targets; the agent replaces the first.
  auto first_seen = first->subscribe();
  const std::uint16_t port = state.agent_host->start_lan_listener(0);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(commands::hosting_active(*state.agent_host));
  const auto reg = commands::mesh_device_registration(state, true);
  EXPECT_EQ(reg.wrp_port, port);
  EXPECT_EQ(reg.lan_addrs, wevi_zivara::ifaces::detect_local_lan_ips(port));
  EXPECT_EQ(reg.targets, state.agent_host->list_targets());
  commands::sync_cloud_mesh_registration_inner(state, loopback_only());
  EXPECT_TRUE(first_seen.borrow()) << "the first agent was told to stop";
  ASSERT_TRUE(agent_stop());
  EXPECT_NE(agent_stop(), first);
  ASSERT_TRUE(cloud.wait_signal_closed(1)) << "the first agent left the cloud";
  const json hosting = registration_on(cloud, 2);
  ASSERT_TRUE(hosting.is_object());
  EXPECT_EQ(hosting.at("registration").at("wrp_port"), port);
  EXPECT_FALSE(hosting.at("registration").at("targets").empty()) << hosting.dump();
  state.agent_host->stop_lan_listener();
}

}  // namespace
