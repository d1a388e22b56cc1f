// The LAN scan: which answers this device lists (a table over beacons, and
// the bound of 256), and the command through the dispatcher against our
// hosts with discovery on, in two network namespaces joined by a veth, the
// scan run inside the first:
//
//   ns a (10.77.0.1)                          ns b (10.77.0.2)
//   the scan, "a self" (this device's id),    "b pin", "b nopin",
//   "a scope pin", "a scope nopin"            "b user-2 nopin"
//   (bound to a private cloud's scope)        (bound to account user-2)
//
// a host name with direction controls listed without them, and the waits of a scan
// that nobody answers.
#include <chrono>

#include "app/commands/connect/lan_scan.hpp"
#include "connect_test.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/cloud_util/digest.hpp"
#include "support/netns.hpp"

namespace {

using namespace wevi_test::connect_commands;
using wevi_test::ChildHost;
using wevi_zivara::discovery::DiscoveredPeer;
namespace netns = wevi_test::netns;
namespace commands = wevi_zivara_app_lib::commands;
namespace ipc = wevi_zivara_app_lib::ipc;
using wevi_zivara_app_lib::AccountSessionView;
using wevi_zivara_app_lib::ZivaraAppState;

DiscoveredPeer peer(std::string id, bool pin, std::optional<std::string> hint) {
  DiscoveredPeer p;
  p.addr = "10.0.0.9:17588";
  p.beacon.protocol_version = 1;
  p.beacon.host_id = std::move(id);
  p.beacon.host_name = p.beacon.host_id;
  p.beacon.requires_pin = pin;
  p.beacon.account_id_hint = std::move(hint);
  return p;
}

std::vector<std::string> ids(const std::vector<DiscoveredPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.beacon.host_id);
  return out;
}

TEST(LanScanFilter, OnlyThisUsersHosts) {
  const std::vector<DiscoveredPeer> answers = {
      peer("self", true, std::nullopt),    peer("pin", true, std::nullopt),  peer("open", false, std::nullopt),
      peer("mine-open", false, "hint-1"),  peer("mine-pin", true, "hint-1"), peer("other-pin", true, "hint-2"),
      peer("other-open", false, "hint-2"),
  };
  struct Case {
    std::optional<std::string> own_hint;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"pin", "mine-pin", "other-pin"}},
      {"hint-1", {"pin", "mine-open", "mine-pin"}},
      {"hint-2", {"pin", "other-pin", "other-open"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(commands::visible_lan_peers(answers, "self", c.own_hint)), c.listed) << c.own_hint.value_or("-");
}

TEST(LanScanFilter, AtMost256) {
  std::vector<DiscoveredPeer> answers;
  for (int i = 0; i < 300; ++i) answers.push_back(peer("h" + std::to_string(i), true, std::nullopt));
  const auto kept = commands::visible_lan_peers(answers, "self", std::nullopt);
  ASSERT_EQ(kept.size(), commands::kMaxLanScanAnswers);
  EXPECT_EQ(kept.front().beacon.host_id, "h0");
  EXPECT_EQ(kept.back().beacon.host_id, "h255");
}

class LanScan : public StageTest {
 protected:
  // The command run on a runtime whose threads sit in namespace `ns`, so its
  // sockets are there; its answer and how long it took.
  std::pair<ConnectStage::Answer, std::chrono::milliseconds> scan_in(const std::string& ns, const json& args) {
    return call_in(ns, "scan_lan_hosts", args);
  }
  // Any command of the connection host run that way.
  std::pair<ConnectStage::Answer, std::chrono::milliseconds> call_in(const std::string& ns, const std::string& command,
                                                                     const json& args) {
    return netns::in_netns(ns, [&] {
      wevi_zivara::rt::Runtime rt{1};
      ipc::Dispatcher d(rt.executor());
      d.manage_state(stage.shared_state());
      EXPECT_TRUE(commands::install_connection_host_commands(d, {}));
      commands::AdapterEnv env;
      env.runtime = rt.executor();
      EXPECT_TRUE(commands::install_direct_connect_commands(d, env, {}));
      const auto start = std::chrono::steady_clock::now();
      auto done = std::make_shared<std::promise<ConnectStage::Answer>>();
      auto fut = done->get_future();
      ipc::Invoke inv;
      inv.command = command;
      inv.payload = ipc::Payload::from_json(args.dump());
      inv.reply = ipc::Reply([done](ConnectStage::Answer a) { done->set_value(std::move(a)); });
      EXPECT_TRUE(d.dispatch(inv));
      if (fut.wait_for(ConnectStage::kAnswerLimit) != std::future_status::ready)
        return std::pair{ConnectStage::Answer::error("no answer"), std::chrono::milliseconds(0)};
      auto answer = fut.get();
      return std::pair{std::move(answer),
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
    });
  }
  // One host of ours with discovery on in `ns`; `device_id` written before it starts.
  ChildHost* host_in(const std::string& ns, const std::string& name, bool pin, std::optional<std::string> account,
                     std::optional<std::string> device_id = std::nullopt) {
    wevi_test::ChildHostOptions o;
    o.netns = ns;
    o.lan_discovery = true;
    o.settings = {{"custom_device_name", name}};
    if (!pin) o.settings.update({{"security_pin", ""}, {"dynamic_token_enabled", false}});
    if (account) o.extra_args = {"--account", *account};
    hosts_.push_back(std::make_unique<ChildHost>(stage.root() / ("lan-" + std::to_string(hosts_.size())),
                                                 HOST_FIXTURE_PATH, std::move(o)));
    ChildHost* h = hosts_.back().get();
    if (device_id) wevi_test::write_file(h->data_dir() / "device-id.txt", *device_id);
    if (h->start() == 0) {
      ADD_FAILURE() << h->describe();
      return nullptr;
    }
    return h;
  }
  static std::vector<std::string> names(const json& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p.at("beacon").at("host_name"));
    return out;
  }

  std::vector<std::unique_ptr<ChildHost>> hosts_;
};

TEST_F(LanScan, ListsThisUsersHostsAcrossTheLink) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  const std::string key = "lab-access-key-1";
  const std::string scope = wevi_proto::cloud::private_node_scope_id(key);
  ASSERT_TRUE(host_in(pair.a.name(), "a self", true, std::nullopt, stage.state().device_id));
  ASSERT_TRUE(host_in(pair.a.name(), "a scope pin", true, scope));
  ASSERT_TRUE(host_in(pair.a.name(), "a scope nopin", false, scope));
  ASSERT_TRUE(host_in(pair.b.name(), "b pin", true, std::nullopt));
  ASSERT_TRUE(host_in(pair.b.name(), "b nopin", false, std::nullopt));
  ASSERT_TRUE(host_in(pair.b.name(), "b user-2 nopin", false, "user-2"));
  // Every responder is up (they share the discovery port).
  for (const auto* ns : {&pair.a, &pair.b})
    ASSERT_TRUE(wevi_test::wait_until([&] {
      return netns::in_netns(ns->name(), [] { return netns::udp_sockets_here(17588); }) >= 3;
    })) << ns->name();

  struct Case {
    std::string owner;
    std::function<void(ZivaraAppState&)> sign_in;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"nobody: the hosts that ask for a PIN", [](ZivaraAppState&) {}, {"a scope pin", "b pin"}},
      {"the private cloud's scope",
       [&](ZivaraAppState& s) {
         (void)s.standby_config.with([&](auto& c) {
           c = wevi_zivara::cloud::StandbySelfHostedConfig{"ws://10.77.0.9:17690", "", "  " + key + " "};
         });
       },
       {"a scope nopin", "a scope pin", "b pin"}},
      {"the lease's account, before the private cloud",
       [](ZivaraAppState& s) {
         (void)s.account.with([](AccountSessionView& a) {
           a.lease.emplace();
           a.lease->user_id = "user-2";
         });
       },
       {"b pin", "b user-2 nopin"}},
  };
  for (const auto& c : cases) {
    c.sign_in(stage.state());
    const auto [answer, took] = scan_in(pair.a.name(), {{"timeoutMs", 1500}});
    const json peers = ok(answer);
    EXPECT_EQ(names(peers), c.listed) << c.owner << ": " << peers.dump();
  }
  // The answers as the scan reported them: the address they came from and the beacon.
  const auto [answer, took] = scan_in(pair.a.name(), json::object());
  const json peers = ok(answer);
  ASSERT_EQ(names(peers), (std::vector<std::string>{"b pin", "b user-2 nopin"}));
  const json& b_pin = peers.front();
  EXPECT_EQ(b_pin.at("addr"), "10.77.0.2:17588");
  const auto& beacon = b_pin.at("beacon");
  EXPECT_EQ(beacon.at("requires_pin"), true);
  EXPECT_EQ(beacon.at("platform"), "linux");
  EXPECT_NE(beacon.at("wrp_port"), 0);
  EXPECT_FALSE(beacon.contains("account_id_hint"));
  EXPECT_EQ(peers.back().at("beacon").value("account_id_hint", ""), wevi_proto::cloud::account_hint_for_user("user-2"));
}

// A listed host whose port has closed since (any machine on the LAN can announce such an
// entry): connecting to it, as a click on the entry does, ends with the connect error and
// registers nothing.
TEST_F(LanScan, AnEntryWhosePortIsClosedGivesTheConnectError) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  ChildHost* gone = host_in(pair.b.name(), "b gone", true, std::nullopt);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(wevi_test::wait_until(
      [&] { return netns::in_netns(pair.b.name(), [] { return netns::udp_sockets_here(17588); }) >= 1; }));
  const json peers = ok(scan_in(pair.a.name(), {{"timeoutMs", 1500}}).first);
  ASSERT_EQ(names(peers), std::vector<std::string>{"b gone"}) << peers.dump();
  ASSERT_TRUE(gone->stop()) << gone->describe();
  // The entry's session address, as the host list builds it from the answer.
  const std::string addr = "10.77.0.2:" + std::to_string(peers[0].at("beacon").at("wrp_port").get<int>());
  for (const bool remember : {false, true}) {
    const auto [answer, took] = call_in(pair.a.name(), "connect_zivara_host",
                                        {{"addr", addr}, {"securityPin", nullptr}, {"remember", remember}});
    EXPECT_EQ(error_of(answer), "failed to connect to " + addr + ": Connection refused");
    EXPECT_EQ(registered_count(), 0u);
    EXPECT_TRUE(bookmarks().empty());
  }
}

// A host on the LAN whose name holds a right-to-left override ("...txt.exe" would read
// "...exe.txt"), in the beacon it really sends: the scan lists the name without it, as the
// window shows it.
TEST_F(LanScan, NamesFromBeaconsAreListedWithoutDirectionControls) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  ASSERT_TRUE(host_in(pair.b.name(), "report\u202Etxt.exe \u2067b\u2069\u200F", true, std::nullopt));
  ASSERT_TRUE(wevi_test::wait_until(
      [&] { return netns::in_netns(pair.b.name(), [] { return netns::udp_sockets_here(17588); }) >= 1; }));
  const json peers = ok(scan_in(pair.a.name(), {{"timeoutMs", 1500}}).first);
  EXPECT_EQ(names(peers), std::vector<std::string>{"reporttxt.exe b"}) << peers.dump();
}

TEST_F(LanScan, UnansweredScanWaitsItsWindow) {
  WEVI_REQUIRE_NETNS();
  netns::Namespace ns("scan");
  ASSERT_TRUE(ns.ok() && ns.lo_up());
  using std::chrono::milliseconds;
  struct Case {
    json args;
    milliseconds at_least, below;
  };
  const std::vector<Case> cases = {
      {json::object(), milliseconds(600), milliseconds(2900)},
      {{{"timeoutMs", nullptr}}, milliseconds(600), milliseconds(2900)},
      {{{"timeoutMs", 10}}, milliseconds(80), milliseconds(590)},
      {{{"timeoutMs", 60000}}, milliseconds(3000), milliseconds(10000)},
  };
  for (const auto& c : cases) {
    const auto [answer, took] = scan_in(ns.name(), c.args);
    EXPECT_EQ(ok(answer), json::array()) << c.args.dump();
    EXPECT_GE(took, c.at_least) << c.args.dump();
    EXPECT_LT(took, c.below) << c.args.dump();
  }
}

}  // namespace
