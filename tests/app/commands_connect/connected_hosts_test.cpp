// The connected hosts against our host (host fixtures as child processes,
// each connected with connect_zivara_host through the real dispatcher): the
// sweep lets go of a kicked and a dropped session (dropped announced before
// kicked, the kicked host's lease forgotten and its windows closed, the main
// window shown on the device list), also after a command met the kicked
// session first, the listing sorts by name, and the
// user's disconnect ends the session and tells the UI, for unknown hosts too.
#include <signal.h>

#include "app/commands/connect/connected_hosts.hpp"
#include "connect_test.hpp"

namespace {

using namespace wevi_test::connect_commands;
using wevi_test::ChildHost;

class ConnectedHosts : public StageTest {
 protected:
  // Our host named `name`, connected with its PIN and registered.
  ChildHost* connect(const std::string& name) {
    ChildHost* host = stage.start_host(json{{"custom_device_name", name}});
    if (!host) return nullptr;
    ok(stage.call("connect_zivara_host", {{"addr", host->address()}, {"securityPin", kPin}, {"remember", false}}));
    return registered(host->host_id) ? host : nullptr;
  }
  bool has_lease(const std::string& id) { return stage.state().lookup_authorized_session_lease(id).has_value(); }
  std::vector<std::string> backoff_keys() {
    std::vector<std::string> keys;
    (void)stage.state().silent_upgrade_backoff.with([&](auto& m) {
      for (const auto& [k, v] : m) keys.push_back(k);
    });
    return keys;
  }
  // The events from position `from` on, as "<name> <payload>".
  std::vector<std::string> events_from(std::size_t from) {
    std::vector<std::string> out;
    const auto all = stage.events();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].name + " " + all[i].payload.dump());
    return out;
  }
  static std::string host_payload(const std::string& id) { return json{{"host_id", id}}.dump(); }
};

TEST_F(ConnectedHosts, SweepDropsBeforeKickingAndListsByName) {
  ChildHost* b = connect("b");
  ChildHost* kicked = connect("kicked");
  ChildHost* a = connect("a");
  ChildHost* dropped = connect("dropped");
  ASSERT_TRUE(a && b && kicked && dropped);
  const auto kicked_client = registered(kicked->host_id);
  const auto dropped_client = registered(dropped->host_id);
  for (const ChildHost* h : {a, b, kicked, dropped}) ASSERT_TRUE(has_lease(h->host_id)) << "each connect leased";
  (void)stage.state().silent_upgrade_backoff.with([&](auto& m) {
    for (const ChildHost* h : {a, b, kicked, dropped}) m[h->host_id] = {};
    m["ghost"] = {};
  });

  // The host's user ends the session (the controller is told it was kicked);
  // a killed host's transport drops.
  ASSERT_TRUE(kicked->kick()) << kicked->describe();
  ASSERT_TRUE(dropped->peer().signal(SIGKILL));
  ASSERT_TRUE(wevi_test::wait_until([&] { return kicked_client->was_kicked() && !dropped_client->is_connected(); }));
  EXPECT_FALSE(dropped_client->was_kicked());

  const std::size_t before = stage.event_count();
  const auto answer = stage.call("list_connected_hosts", json::object());
  const json hosts = ok(answer);
  ASSERT_EQ(hosts.size(), 2u) << hosts.dump();
  EXPECT_EQ(hosts[0].at("host_name"), "a");
  EXPECT_EQ(hosts[0].at("host_id"), a->host_id);
  EXPECT_EQ(hosts[1].at("host_name"), "b");
  EXPECT_EQ(hosts[1].at("host_id"), b->host_id);
  EXPECT_EQ(hosts[0].at("addr"), a->address());
  EXPECT_EQ(hosts[0].at("connected"), true);
  EXPECT_EQ(hosts[0].at("transport_kind"), "direct_p2p");
  EXPECT_FALSE(hosts[0].at("targets").empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : nlohmann::ordered_json::parse(answer.text)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host_id", "host_name", "host_platform", "addr", "connected",
                                            "transport_kind", "rtt_ms", "targets"}));

  const std::string reason = kicked_client->kicked_by_host_reason().value_or("");
  EXPECT_EQ(reason, wevi_zivara_app_lib::commands::kDefaultKickReason) << "the host names its reason";
  EXPECT_EQ(events_from(before),
            (std::vector<std::string>{
                "zivara-host-transport-dropped " + host_payload(dropped->host_id),
                "ui:close_windows " + json(kicked->host_id).dump(),
                "ui:show_main_window \"devices\"",
                "zivara-host-kicked-by-peer " + json{{"host_id", kicked->host_id}, {"reason", reason}}.dump(),
            }));
  EXPECT_TRUE(has_lease(dropped->host_id)) << "a dropped host keeps its lease";
  EXPECT_FALSE(has_lease(kicked->host_id));
  auto expected_backoff = std::vector<std::string>{a->host_id, b->host_id};
  std::sort(expected_backoff.begin(), expected_backoff.end());
  EXPECT_EQ(backoff_keys(), expected_backoff) << "back-off only for registered hosts";
  EXPECT_EQ(registered_count(), 2u);

  // A session ended on this side is one whose transport dropped, for the next sweep.
  registered(a->host_id)->disconnect();
  const std::size_t later = stage.event_count();
  const json left = ok(stage.call("list_connected_hosts", json::object()));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("host_id"), b->host_id);
  EXPECT_EQ(registered_count(), 1u);
  EXPECT_EQ(events_from(later), std::vector<std::string>{"zivara-host-transport-dropped " + host_payload(a->host_id)});
}

// A command of the host's window that meets the kicked session before the sweep (a
// key-frame request, say) is refused, and the sweep still closes the windows and says why.
TEST_F(ConnectedHosts, AKickMetByACommandBeforeTheSweepIsStillSwept) {
  ChildHost* kicked = connect("kicked");
  ASSERT_TRUE(kicked);
  const auto client = registered(kicked->host_id);
  ASSERT_TRUE(kicked->kick()) << kicked->describe();
  ASSERT_TRUE(wevi_test::wait_until([&] { return client->was_kicked(); }));

  const std::string refused = error_of(stage.call("request_zivara_keyframe", {{"hostId", kicked->host_id}}));
  EXPECT_NE(refused.find("host '" + kicked->host_id + "' disconnected"), std::string::npos) << refused;

  const std::size_t before = stage.event_count();
  EXPECT_EQ(ok(stage.call("list_connected_hosts", json::object())), json::array());
  const std::string reason = client->kicked_by_host_reason().value_or("");
  EXPECT_EQ(events_from(before),
            (std::vector<std::string>{
                "ui:close_windows " + json(kicked->host_id).dump(),
                "ui:show_main_window \"devices\"",
                "zivara-host-kicked-by-peer " + json{{"host_id", kicked->host_id}, {"reason", reason}}.dump(),
            }));
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(has_lease(kicked->host_id));
}

TEST_F(ConnectedHosts, DisconnectEndsTheSessionAndTellsTheUi) {
  ChildHost* lab = connect("lab");
  ASSERT_TRUE(lab);
  const auto client = registered(lab->host_id);
  stage.state().record_window_stream("zivara-1", lab->host_id);
  (void)stage.state().silent_upgrade_backoff.with([&](auto& m) { m[lab->host_id] = {}; });

  std::size_t from = stage.event_count();
  EXPECT_EQ(ok(stage.call("disconnect_zivara_host", {{"hostId", lab->host_id}})), json());
  EXPECT_FALSE(client->is_connected());
  EXPECT_EQ(events_from(from), (std::vector<std::string>{
                                   "ui:release_pointer_lock null",
                                   "ui:close_windows " + json(lab->host_id).dump(),
                                   "zivara-host-manually-disconnected " + host_payload(lab->host_id),
                               }));
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(has_lease(lab->host_id));
  EXPECT_TRUE(backoff_keys().empty());
  EXPECT_EQ(stage.state().clear_window_stream("zivara-1", std::nullopt), std::nullopt) << "its stream binding is gone";
  EXPECT_TRUE(wevi_test::wait_until([&] { return lab->disconnected_lines() == 1; })) << lab->describe();

  // An id that is not registered goes through the same steps, as given (not trimmed).
  from = stage.event_count();
  EXPECT_EQ(ok(stage.call("disconnect_zivara_host", {{"hostId", " ghost "}})), json());
  EXPECT_EQ(events_from(from), (std::vector<std::string>{
                                   "ui:release_pointer_lock null",
                                   "ui:close_windows \" ghost \"",
                                   "zivara-host-manually-disconnected " + host_payload(" ghost "),
                               }));
  EXPECT_EQ(error_of(stage.call("disconnect_zivara_host", json::object())).find("invalid args `hostId`"), 0u);
}

TEST_F(ConnectedHosts, PoisonedRegistryListsNothingAndStillDisconnects) {
  (void)stage.state().clients->clients.with([](auto&) -> int { throw std::runtime_error("poison"); });
  EXPECT_EQ(ok(stage.call("list_connected_hosts", json::object())), json::array());
  EXPECT_EQ(stage.event_count(), 0u) << "the sweep found nothing";
  EXPECT_EQ(ok(stage.call("disconnect_zivara_host", {{"hostId", "h1"}})), json());
  EXPECT_EQ(events_from(0).back(), "zivara-host-manually-disconnected " + host_payload("h1"));
}

}  // namespace
