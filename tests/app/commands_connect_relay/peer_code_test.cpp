// connect_private_cloud_peer_id through the dispatcher: the typed code and
// endpoint rules, refusals before any lock or request, the cloud's peer
// directory (our host found by its code), the private node's room when the
// cloud fails (its directory without the host), the room's text when both
// private attempts fail, a room answered by another host (no PIN reaches it,
// nothing is registered), reuse, and the LAN scan in a namespace pair with
// our host inside.
#include "app/commands/connect/peer_code.hpp"
#include "relay_test.hpp"
#include "support/netns.hpp"
#include "support/ports.hpp"
#include "zivara/cloud/relay/private_node_peers.hpp"
#include "zivara/cloud_connect/connect_fixture.hpp"

namespace {

using namespace wevi_test::relay_commands;
namespace ptext = commands::peer_code_text;
namespace netns = wevi_test::netns;
namespace ipc = wevi_zivara_app_lib::ipc;
using wevi_proto::cloud::derive_peer_code;
using wevi_test::cloud_connect::host_reaching_net;
using wevi_test::cloud_connect::quiet_env;

// Every cloud lookup goes through this path, so scripting a reply here decides what the cloud's
// directory says, and counting its requests shows whether the cloud was asked at all.
constexpr const char* kResolvePath = "/v1/mesh/peers/resolve";

// typed_peer yields two forms. The code drops blanks and dashes, letters included: " wcremote-abc
// " gives "wcremoteabc". The lookup key equals the code unless nothing is left of it, and then it
// is the trimmed text: "---" has an empty code but keeps "---" as key. Input of blanks alone
// leaves both empty.
TEST(TypedPeer, CodesAndKeys) {
  const struct {
    const char* typed;
    const char* code;
    const char* key;
  } cases[] = {
      {"  123-456-789 ", "123456789", "123456789"},
      {"123\xE3\x80\x80"
       "456 789",
       "123456789", "123456789"},  // an ideographic space
      {"---", "", "---"},
      {" wcremote-abc ", "wcremoteabc", "wcremoteabc"},
      {"\t\n", "", ""},
  };
  for (const auto& c : cases) {
    const auto p = commands::typed_peer(c.typed);
    EXPECT_EQ(p.code, c.code) << c.typed;
    EXPECT_EQ(p.lookup_key, c.key) << c.typed;
  }
}

TEST(PrivateLanEndpoint, WhichEndpointsAreOnTheLan) {
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.5:17582", true}, {" 127.0.0.1:80 ", true},
      {"[::1]:9000", true},        {"10.9.8.7:1", true},
      {"172.20.0.1:2", true},      {"169.254.3.3:3", true},
      {"100.64.0.1:1", false},     {"203.0.113.7:53", false},
      {"192.168.1.5", false},      {"ws://192.168.1.5:17582", false},
      {"[fd00::1]:9000", false},   {"host.lan:17582", false},
  };
  for (const auto& [endpoint, lan] : cases) EXPECT_EQ(commands::is_private_lan_endpoint_str(endpoint), lan) << endpoint;
}

class PeerCode : public CloudStageTest {
 protected:
  // The environment is changed in the constructor, so each test's connects find these hooks in
  // place. The race hook is a factory and builds a new environment whenever it is called.
  PeerCode() {
    stage.relay_env().race = [] { return quiet_env(host_reaching_net()); };
    // Scans stay on loopback: no broadcasts leave this machine.
    auto& lan = stage.relay_env().peer_code.lan;
    // An empty list means that no address of this machine widens the scan to a real subnet.
    lan.local_lan_ips = [](std::uint16_t) { return std::vector<std::string>{}; };
    lan.broadcast = asio::ip::address_v4::loopback();
    // A port picked as free, so that a host already running on this machine does not answer a scan
    // that the tests expect to find nothing.
    stage.relay_env().peer_code.lan_port = wevi_test::free_port();
  }
  // The PIN is taken as JSON, so a test can pass nullptr and send a null securityPin, which a
  // string parameter could not express.
  ConnectStage::Answer connect(const std::string& peer, json pin) {
    return stage.call("connect_private_cloud_peer_id", {{"peerId", peer}, {"securityPin", std::move(pin)}});
  }
  // Groups a code as a user would type it: "123456789" becomes "123-456-789". The code needs at
  // least six characters, since substr(6) throws on a shorter one.
  static std::string dashed(const std::string& code) {
    return code.substr(0, 3) + "-" + code.substr(3, 3) + "-" + code.substr(6);
  }
  // Scripts one directory answer that names the host's id, port and address. The host must be
  // running already, because port and address are read now; a second lookup is not covered by this
  // reply.
  bool resolve_to(RelayHostStage& host) {
    wevi_proto::cloud::MeshNodeSummary n;
    n.device_id = host.host_id();
    n.display_name = "Host";
    n.os_platform = "linux";
    n.online = true;
    n.wrp_port = host.host().port;
    n.lan_addrs = {host.host().address()};
    return cloud.reply(kResolvePath, {{"method", "POST"}, {"json", wevi_proto::json::write_value(n)}, {"times", 1}});
  }
  // One lookup answered by a 500 with an empty body: the cloud was reached but gave no peer, which
  // sends the connect on to whatever other way is configured.
  bool resolve_fails() {
    return cloud.reply(kResolvePath, {{"method", "POST"}, {"status", 500}, {"body", ""}, {"times", 1}});
  }
  // The client is fetched before the removal, because afterwards the registry no longer hands it
  // out and it could not be disconnected. A host that was never registered gives null and is
  // skipped. The session lease is not touched here.
  void forget(const std::string& host_id) {
    auto c = registered(host_id);
    stage.state().clients->remove(host_id);
    if (c) c->disconnect();
  }
};

TEST_F(PeerCode, RefusedBeforeAnyRequest) {
  // Signed in first, so that the zero requests at the end come from the refusals themselves and
  // not from a missing account.
  sign_in();
  const std::string own = derive_peer_code(stage.state().device_id);
  EXPECT_EQ(error_of(connect("  ", kPin)), ptext::kEnterCode);
  // This device's own code is recognised after blanks and dashes are dropped; the next line shows
  // that the plain device id is refused as well.
  EXPECT_EQ(error_of(connect(" " + dashed(own) + " ", kPin)), commands::kSelfConnectionRefused);
  EXPECT_EQ(error_of(connect(stage.state().device_id, kPin)), commands::kSelfConnectionRefused);
  EXPECT_TRUE(cloud.requests_for(kResolvePath).empty());
}

TEST_F(PeerCode, TheCloudFindsTheHostThenThePrivateRoomWhenTheCloudFails) {
  RelayHostStage* host = host_on_cloud();
  ASSERT_TRUE(host);
  const std::string code = derive_peer_code(host->host_id());
  sign_in();

  ASSERT_TRUE(resolve_to(*host));
  const json by_cloud = ok(connect(" " + dashed(code) + " ", kPin));
  EXPECT_EQ(by_cloud.at("host_id"), host->host_id());
  EXPECT_EQ(by_cloud.at("transport_kind"), "direct_p2p");
  const auto reqs = cloud.requests_for(kResolvePath);
  ASSERT_EQ(reqs.size(), 1u);
  // The request carries the bare code, although it was typed with dashes and blanks.
  EXPECT_EQ(json::parse(reqs[0].value("body", "{}")), json({{"peer_code", code}}));
  EXPECT_EQ(reqs[0]["headers"].value("authorization", ""), "Bearer " + account_token);
  auto lease = stage.state().lookup_authorized_session_lease(host->host_id());
  // The lease keeps the directory's entry as mesh_node, next to the code by which the host was
  // found.
  ASSERT_TRUE(lease && lease->mesh_node);
  EXPECT_EQ(lease->peer_code, code);

  // Without a PIN the connected client is the answer.
  EXPECT_EQ(ok(connect(code, nullptr)).at("connected"), true);
  // The count runs over the whole test, so a still single request proves that the second connect
  // asked nothing.
  EXPECT_EQ(cloud.requests_for(kResolvePath).size(), 1u);

  // The cloud fails: the private node's directory does not list the host, its room does.
  forget(host->host_id());
  // The host was forgotten just before; with its client still registered, the next connect could
  // be answered by reuse and would never get to the private node.
  use_private_cloud();
  ASSERT_TRUE(serve_peers(json::array()));
  ASSERT_TRUE(wait_in_room(*host, code));
  ASSERT_TRUE(resolve_fails());
  const json by_room = ok(connect(code, kPin));
  EXPECT_EQ(by_room.at("host_id"), host->host_id());
  EXPECT_EQ(by_room.at("transport_kind"), "self_hosted_relay");
  EXPECT_TRUE(registered(host->host_id())->identity.via_relay);
  lease = stage.state().lookup_authorized_session_lease(host->host_id());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->peer_code, code);
  // One directory request in the whole test: the earlier connects never asked the private node,
  // and the last one asked it once.
  EXPECT_EQ(cloud.requests_for("/v1/self-hosted/peers").size(), 1u);
}

TEST_F(PeerCode, ARoomAnsweredByAnotherHostIsRefused) {
  RelayHostStage* wanted = host_on_cloud();
  RelayHostStage* other = host_on_cloud();
  ASSERT_TRUE(wanted && other);
  const std::string code = derive_peer_code(wanted->host_id());
  use_private_cloud();
  ASSERT_TRUE(serve_peers(json::array()));
  // Only the other host waits in the room named by the wanted host's code. Its proven id derives a
  // different code, and that difference is what the connect has to notice.
  ASSERT_TRUE(wait_in_room(*other, code));
  EXPECT_TRUE(error_of(connect(code, kPin)).starts_with("HOST_IDENTITY_MISMATCH: "));
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(other->host_id()));
  // A PIN that reached the host would leave one of these two events, failed or verified, so both
  // have to be zero.
  EXPECT_EQ(audit_events(other->host(), "auth_pin_failed"), 0u);
  EXPECT_EQ(audit_events(other->host(), "auth_pin_verified"), 0u);
  EXPECT_TRUE(other->host().connected_names().empty());
}

TEST_F(PeerCode, BothPrivateAttemptsFailingGiveTheRoomsText) {
  use_private_cloud();
  ASSERT_TRUE(serve_peers(json::array()));  // "peer not in directory", at once
  const std::string code = "123456789";
  // The room closes 300 ms in, after the directory's immediate refusal. The order of the two
  // failures is thus fixed, and the text must come from the later one.
  ASSERT_TRUE(cloud.script({{"cmd", "relay_close"}, {"path", "/v1/relay/" + code}, {"after_ms", 300}}));
  const std::string error = error_of(connect(code, kPin));
  // The room's text is checked by exclusion: it is neither the directory's text nor empty.
  EXPECT_NE(error, wevi_zivara::cloud::relay_text::kPeerNotInDirectory);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(registered_count(), 0u);
}

TEST_F(PeerCode, NoCloudNoPrivateCloudNoHostOnTheLan) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(connect("123456789", kPin)), ptext::kSignInOrLan);
  // The bound sits 50 ms under the scan's length to allow for timer slack. A connect that skipped
  // the scan would return almost at once and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);  // the 600 ms scan
  sign_in();
  ASSERT_TRUE(resolve_fails());
  // With an account the advice to sign in no longer fits, so the same empty result now reads as
  // not found.
  EXPECT_EQ(error_of(connect("123456789", kPin)), ptext::kNotFound);
}

// The LAN path: our host with discovery on in namespace b, the command run
// in namespace a (10.77.0.1 <-> 10.77.0.2).
TEST_F(PeerCode, AHostOnTheLanByItsCode) {
  WEVI_REQUIRE_NETNS();
  // Declared before the host, so it is destroyed after it: the namespaces outlast the child
  // process that runs in one of them.
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  wevi_test::ChildHostOptions o;
  o.netns = pair.b.name();
  o.lan_discovery = true;
  o.settings = hs::asks_each_time();
  ChildHost host(stage.root() / "lan-host", HOST_FIXTURE_PATH, o);
  ASSERT_NE(host.start(), 0) << host.describe();
  // Its LAN responder is up before the scan's short window opens.
  ASSERT_TRUE(wevi_test::wait_until([&] {
    // Sockets are counted from inside b, because a namespace's sockets are not visible from
    // outside it.
    return netns::in_netns(pair.b.name(), [] { return netns::udp_sockets_here(17588); }) > 0;
  })) << host.describe();
  const std::string code = derive_peer_code(host.host_id);

  // A socket belongs to the network namespace of the thread that opens it, and new threads inherit
  // their creator's. The command therefore needs a runtime started in here; the stage's own
  // threads live outside a.
  const ConnectStage::Answer answer = netns::in_netns(pair.a.name(), [&] {
    wevi_zivara::rt::Runtime rt{1};
    ipc::Dispatcher d(rt.executor());
    // The state is shared with the stage, so the client and lease made in here can be checked
    // through stage.state() afterwards.
    d.manage_state(stage.shared_state());
    // A new environment, without the fixture's loopback broadcast and free port: this scan must
    // really go out on the link between the namespaces.
    commands::RelayCommandsEnv env;
    env.race = [] { return quiet_env(host_reaching_net()); };
    EXPECT_TRUE(commands::install_relay_connect_commands(d, env));
    // A promise cannot be copied, so the reply callback holds it through a shared_ptr, which also
    // keeps it alive until the answer comes.
    auto done = std::make_shared<std::promise<ConnectStage::Answer>>();
    auto fut = done->get_future();
    ipc::Invoke inv;
    inv.command = "connect_private_cloud_peer_id";
    inv.payload = ipc::Payload::from_json(json({{"peerId", dashed(code)}, {"securityPin", kPin}}).dump());
    inv.reply = ipc::Reply([done](ConnectStage::Answer a) { done->set_value(std::move(a)); });
    EXPECT_TRUE(d.dispatch(inv));
    auto a = ConnectStage::wait(fut);
    // The session's tasks run on this runtime: it ends here, with it.
    forget(host.host_id);
    return a;
  });
  const json view = ok(answer);
  EXPECT_EQ(view.at("host_id"), host.host_id);
  EXPECT_EQ(view.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(view.at("addr"), "10.77.0.2:" + std::to_string(host.port));
  const auto lease = stage.state().lookup_authorized_session_lease(host.host_id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->direct_addr, "10.77.0.2:" + std::to_string(host.port));
  EXPECT_EQ(lease->peer_code, code);
  // Exactly one verification: the PIN was sent once, to the host that the scan found.
  EXPECT_EQ(audit_events(host, "auth_pin_verified"), 1u);
  host.stop();
}

}  // namespace
