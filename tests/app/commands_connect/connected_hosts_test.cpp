// The connected hosts against our host (host fixtures as child processes,
// our controller connected to each and registered in the state): the sweep
// lets go of a kicked and a dropped session (dropped announced before
// kicked, the kicked host's lease forgotten and its windows closed, the main
// window shown on the device list), the listing sorts by name, and the
// user's disconnect ends the session and tells the UI, for unknown hosts too.
#include <signal.h>

#include "app/commands/connect/connected_hosts.hpp"
#include "app/state/host_client.hpp"
#include "host_commands_fixture.hpp"
#include "zivara/client/client.hpp"

namespace {

using namespace wevi_test::connect_commands;
using wevi_test::app_state::LiveHost;

struct Connected {
  std::unique_ptr<LiveHost> host;
  ZivaraAppState::ClientPtr client;
  std::string id() const { return host->child.host_id; }
};

class ConnectedHosts : public HostCommandsTest {
 protected:
  // Our host named `name`, our controller connected to it and registered.
  Connected connect(const std::string& name) {
    Connected c;
    c.host =
        std::make_unique<LiveHost>(tmp_.path() / name, wevi_test::ChildHostOptions{"", {{"custom_device_name", name}}});
    EXPECT_NE(c.host->child.start(), 0) << c.host->child.describe();
    auto client = c.host->connect();
    EXPECT_TRUE(client) << (client ? "" : client.error());
    if (client) c.client = *client;
    if (c.client) state_->clients->insert(c.id(), c.client);
    return c;
  }
  void TearDown() override {
    for (auto& c : hosts_)
      if (c.client) c.client->disconnect();
    (void)state_->clients->clients.with([](auto& m) { m.clear(); });
    hosts_.clear();
  }
  bool has_lease(const std::string& id) { return state_->lookup_authorized_session_lease(id).has_value(); }
  std::vector<std::string> backoff_keys() {
    std::vector<std::string> keys;
    (void)state_->silent_upgrade_backoff.with([&](auto& m) {
      for (const auto& [k, v] : m) keys.push_back(k);
    });
    return keys;
  }
  std::vector<std::string> registered() {
    std::vector<std::string> keys;
    (void)state_->clients->clients.with([&](auto& m) {
      for (const auto& [k, v] : m) keys.push_back(k);
    });
    return keys;
  }
  static std::string payload(const std::string& id) { return json{{"host_id", id}}.dump(); }

  std::vector<Connected> hosts_;
};

TEST_F(ConnectedHosts, SweepDropsBeforeKickingAndListsByName) {
  for (const char* name : {"b", "kicked", "a", "dropped"}) {
    hosts_.push_back(connect(name));
    ASSERT_TRUE(hosts_.back().client);
  }
  const Connected& b = hosts_[0];
  const Connected& kicked = hosts_[1];
  const Connected& a = hosts_[2];
  const Connected& dropped = hosts_[3];
  for (const Connected* c : {&kicked, &dropped}) state_->record_authorized_session_lease(*c->client, {}, {}, {}, {});
  (void)state_->silent_upgrade_backoff.with([&](auto& m) {
    for (const auto& c : hosts_) m[c.id()] = {};
    m["ghost"] = {};
  });

  // The host's user ends the session (the controller is told it was kicked); a killed
  // host's transport drops.
  ASSERT_TRUE(kicked.host->child.kick()) << kicked.host->child.describe();
  ASSERT_EQ(::kill(dropped.host->child.peer().pid(), SIGKILL), 0);
  ASSERT_TRUE(wevi_test::wait_until([&] { return kicked.client->was_kicked() && !dropped.client->is_connected(); }));
  EXPECT_FALSE(dropped.client->was_kicked());

  const auto answer = invoke("list_connected_hosts");
  ASSERT_EQ(answer.kind, ipc::Answer::Kind::Json) << answer.text;
  const json hosts = json::parse(answer.text);
  ASSERT_EQ(hosts.size(), 2u) << hosts.dump();
  EXPECT_EQ(hosts[0].at("host_name"), "a");
  EXPECT_EQ(hosts[0].at("host_id"), a.id());
  EXPECT_EQ(hosts[1].at("host_name"), "b");
  EXPECT_EQ(hosts[1].at("host_id"), b.id());
  EXPECT_EQ(hosts[0].at("addr"), a.host->child.address());
  EXPECT_EQ(hosts[0].at("transport_kind"), "direct_p2p");
  EXPECT_FALSE(hosts[0].at("targets").empty());
  std::size_t at = 0;
  for (const char* key : {"host_id", "host_name", "host_platform", "addr", "connected", "transport_kind", "rtt_ms",
                          "targets"}) {
    const auto next = answer.text.find("\"" + std::string(key) + "\":", at);
    EXPECT_NE(next, std::string::npos) << key << " in order: " << answer.text;
    at = next == std::string::npos ? at : next;
  }

  const std::string reason = kicked.client->kicked_by_host_reason().value_or(std::string(commands::kDefaultKickReason));
  EXPECT_EQ(ui_.take(),
            (std::vector<std::string>{
                "emit zivara-host-transport-dropped " + payload(dropped.id()),
                "close " + kicked.id(),
                "show devices",
                "emit zivara-host-kicked-by-peer " + json{{"host_id", kicked.id()}, {"reason", reason}}.dump(),
            }));
  EXPECT_TRUE(has_lease(dropped.id())) << "a dropped host keeps its lease";
  EXPECT_FALSE(has_lease(kicked.id()));
  auto expected_backoff = std::vector<std::string>{a.id(), b.id()};
  std::sort(expected_backoff.begin(), expected_backoff.end());
  EXPECT_EQ(backoff_keys(), expected_backoff) << "back-off only for registered hosts";
  EXPECT_TRUE(a.client->is_connected() && b.client->is_connected());

  // A session that ends after the sweep is taken out by the listing itself, without events.
  a.client->disconnect();
  const json left = ok("list_connected_hosts");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("host_id"), b.id());
  EXPECT_EQ(registered(), std::vector<std::string>{b.id()});
}

TEST_F(ConnectedHosts, DisconnectEndsTheSessionAndTellsTheUi) {
  hosts_.push_back(connect("lab"));
  const Connected& lab = hosts_[0];
  ASSERT_TRUE(lab.client);
  state_->record_authorized_session_lease(*lab.client, {}, {}, {}, {});
  state_->record_window_stream("zivara-1", lab.id());
  (void)state_->silent_upgrade_backoff.with([&](auto& m) { m[lab.id()] = {}; });

  EXPECT_EQ(ok("disconnect_zivara_host", {{"hostId", lab.id()}}), json());
  EXPECT_FALSE(lab.client->is_connected());
  EXPECT_EQ(ui_.take(), (std::vector<std::string>{"release", "close " + lab.id(),
                                                  "emit zivara-host-manually-disconnected " + payload(lab.id())}));
  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(has_lease(lab.id()));
  EXPECT_TRUE(backoff_keys().empty());
  EXPECT_EQ(state_->clear_window_stream("zivara-1", std::nullopt), std::nullopt) << "its stream binding is gone";
  EXPECT_TRUE(wevi_test::wait_until([&] { return lab.host->child.disconnected_lines() == 1; }))
      << lab.host->child.describe();

  // An id that is not registered goes through the same steps, as given (not trimmed).
  EXPECT_EQ(ok("disconnect_zivara_host", {{"hostId", " ghost "}}), json());
  EXPECT_EQ(ui_.take(), (std::vector<std::string>{"release", "close  ghost ",
                                                  "emit zivara-host-manually-disconnected " + payload(" ghost ")}));
  EXPECT_EQ(error_of("disconnect_zivara_host", json::object()).find("invalid args `hostId`"), 0u);
}

TEST_F(ConnectedHosts, PoisonedRegistryListsNothingAndStillDisconnects) {
  (void)state_->clients->clients.with([](auto&) -> int { throw std::runtime_error("poison"); });
  EXPECT_EQ(ok("list_connected_hosts"), json::array());
  EXPECT_TRUE(ui_.take().empty()) << "the sweep found nothing";
  EXPECT_EQ(ok("disconnect_zivara_host", {{"hostId", "h1"}}), json());
  EXPECT_EQ(ui_.take().back(), "emit zivara-host-manually-disconnected " + payload("h1"));
}

}  // namespace
