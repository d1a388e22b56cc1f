// The official relay session request: the body built from the controller's hints, the
// busy cloud's two retries, the refusals and their texts, the public relay marking, and a
// ticket from the test cloud that brings our host and our controller together on its relay.
#include "zivara/cloud/relay/relay_session.hpp"

#include <chrono>

#include "proto/json/record.hpp"

#include "relay_host_support.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wevi_zivara::cloud::CloudClient;
using wevi_zivara::cloud::open_relay_session_smart_with_controller;
using wevi_zivara::cloud::RelaySessionHints;
using wevi_zivara::cloud::RelaySessionTicket;
namespace relay_text = wevi_zivara::cloud::relay_text;

const std::string kSessionPath = "/v1/mesh/relay/session";

json scripted_ticket(const std::string& relay_url) {
  return {{"session_id", relay_url.substr(relay_url.rfind('/') + 1)},
          {"target_device_id", "dev-t"},
          {"relay_ws_url", relay_url},
          {"controller_token", "ct"},
          {"host_token", "ht"},
          {"created_at_ms", 1}};
}

RelaySessionHints hints_for(std::string target) {
  RelaySessionHints h;
  h.target_device_id = std::move(target);
  return h;
}

TEST(CloudOnThisMachine, DecidesOnTheParsedHostOnly) {
  const struct {
    const char* base;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8080", true},
      {" https://LOCALHOST/ ", true},
      {"http://[::1]:9/api", true},
      {"localhost:7000", true},
      {"http://user@127.0.0.1", true},
      {"https://localhost.example.net", false},
      {"https://api.example.net/127.0.0.1", false},
      {"http://127.0.0.2:8080", false},
      {"http://evil.example?x=localhost", false},
      {"http://[::1].example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wevi_zivara::cloud::is_cloud_base_on_this_machine(c.base), c.local) << c.base;
}

TEST(RelaySessionBody, BlankHintsAreLeftOutAndFlagsAlwaysWritten) {
  RelaySessionHints bare = hints_for(" dev-t ");
  bare.controller_device_id = " ";
  bare.controller_device_name = "   ";
  bare.controller_os = " linux ";
  RelaySessionHints full = hints_for("dev-t");
  full.controller_device_id = " dev-c ";
  full.controller_device_name = " Desk ";
  full.controller_os = "linux";
  full.preferred_relay_node_id = " n1 ";
  full.node_rtts = {{"n2", 12}, {"n1", 40}};
  full.exclude_node_ids = {"n3"};
  const struct {
    const char* what;
    RelaySessionHints hints;
    bool official_only;
    const char* body;
  } cases[] = {
      {"bare", bare, false,
       R"({"target_device_id":" dev-t ","controller_os":"linux","official_only":false,"require_wss":false})"},
      {"full", full, true,
       R"({"target_device_id":"dev-t","controller_device_id":"dev-c","controller_device_name":"Desk",)"
       R"("controller_os":"linux","preferred_relay_node_id":" n1 ","node_rtts":[{"node_id":"n2","rtt_ms":12},)"
       R"({"node_id":"n1","rtt_ms":40}],"exclude_node_ids":["n3"],"official_only":true,"require_wss":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wevi_zivara::cloud::PREFER_OFFICIAL_RELAY_ONLY = c.official_only;
    EXPECT_EQ(wevi_proto::json::write_text(wevi_zivara::cloud::relay_session_request(c.hints)), c.body);
  }
  wevi_zivara::cloud::PREFER_OFFICIAL_RELAY_ONLY = false;
}

class RelaySessionReplies : public CloudReportsTest {
 protected:
  std::expected<RelaySessionTicket, std::string> open(const CloudClient& cloud, const std::string& target = "dev-t") {
    return run(open_relay_session_smart_with_controller(cloud, token, hints_for(target)));
  }
  std::string token = random_token();
};

TEST_F(RelaySessionReplies, TheRequestCarriesTheBearerAndTheBody) {
  auto r = open(client(), "dev-nowhere");
  ASSERT_FALSE(r);
  // The fixture's own route: no such target on its signaling gateway.
  EXPECT_EQ(r.error(), relay_text::kOfflineSignaling);
  const auto reqs = cloud_.requests_for(kSessionPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["headers"].value("authorization", ""), "Bearer " + token);
  EXPECT_EQ(json::parse(reqs[0].value("body", "")),
            json::parse(R"({"target_device_id":"dev-nowhere","official_only":false,"require_wss":false})"));
}

TEST_F(RelaySessionReplies, OnlyABusyCloudIsAskedAgainTwiceAtMost) {
  const json ticket = scripted_ticket("ws://relay.example.test/v1/relay/s-1");
  const struct {
    const char* what;
    std::vector<json> replies;  // scripted in order
    std::size_t requests;
    std::string result;  // the error, or "" for the ticket
  } cases[] = {
      {"busy twice", {{{"status", 503}}, {{"status", 503}}, {{"status", 200}, {"json", ticket}}}, 3, ""},
      {"busy thrice",
       {{{"status", 503}, {"json", {{"error", "all relays busy"}}}, {"times", 3}}},
       3,
       "open relay session rejected (503 Service Unavailable): all relays busy"},
      {"bad gateway",
       {{{"status", 502}, {"body", ""}}},
       1,
       "open relay session rejected (502 Bad Gateway): HTTP 502 Bad Gateway"},
      {"server error",
       {{{"status", 500}, {"json", {{"message", "boom"}}}}},
       1,
       "open relay session rejected (500 Internal Server Error): boom"},
      {"hosting disabled",
       {{{"status", 409}, {"json", {{"error", "denied: target_hosting_disabled by owner"}}}}},
       1,
       std::string(relay_text::kHostingDisabled)},
      {"offline",
       {{{"status", 409}, {"json", {{"error", "device x is not currently connected to signaling gateway"}}}}},
       1,
       std::string(relay_text::kOfflineSignaling)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cloud_.script({{"cmd", "clear"}}));
    const std::size_t before = cloud_.requests_for(kSessionPath).size();
    for (json reply : c.replies) {
      reply["method"] = "POST";
      if (!reply.contains("times")) reply["times"] = 1;
      ASSERT_TRUE(cloud_.reply(kSessionPath, reply));
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = open(client());
    if (c.result.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->controller_ws_url(), "ws://relay.example.test/v1/relay/s-1?role=controller&token=ct");
      // Two waits, 0.75 s and 1.5 s, came before the third request.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 2250ms);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.result);
    }
    EXPECT_EQ(cloud_.requests_for(kSessionPath).size() - before, c.requests);
  }
}

TEST_F(RelaySessionReplies, UnreadableTicketsAndTransportFailuresAreNamed) {
  ASSERT_TRUE(cloud_.reply(kSessionPath, {{"method", "POST"}, {"status", 200}, {"body", "not json"}, {"times", 1}}));
  auto bad = open(client());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid relay session ticket: ")) << bad.error();

  ASSERT_TRUE(
      cloud_.reply(kSessionPath, {{"method", "POST"}, {"status", 200}, {"json", {{"session_id", "s"}}}, {"times", 1}}));
  auto partial = open(client());
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().starts_with("invalid relay session ticket: missing field")) << partial.error();

  auto down = open(CloudClient(cloud_.refused_base_url(), http_, http_));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("open relay session failed: ")) << down.error();
}

TEST_F(RelaySessionReplies, ATicketFromARemoteCloudMarksItsRelayAsPublic) {
  CloudFixture remote({"127.0.0.2"});
  ASSERT_TRUE(remote.started());
  // The mark is kept by authority and by session: both differ from any other test's.
  const std::string local_url = "ws://" + unique_name("relay-l") + ".example.test/v1/relay/" + unique_name("s");
  const std::string remote_url = "ws://" + unique_name("relay-r") + ".example.test/v1/relay/" + unique_name("s");
  ASSERT_TRUE(cloud_.reply(kSessionPath, {{"method", "POST"}, {"json", scripted_ticket(local_url)}}));
  ASSERT_TRUE(remote.reply(kSessionPath, {{"method", "POST"}, {"json", scripted_ticket(remote_url)}}));

  ASSERT_TRUE(open(CloudClient("http://localhost:" + std::to_string(cloud_.port()), http_, http_)));
  EXPECT_FALSE(wevi_zivara::ws::is_marked_public_wan_relay_target(local_url + "?role=controller&token=ct"));
  // 127.0.0.2 is a loopback address, but not one of the names of a cloud on this machine.
  ASSERT_TRUE(open(CloudClient(remote.base_url_on("127.0.0.2"), http_, http_)));
  EXPECT_TRUE(wevi_zivara::ws::is_marked_public_wan_relay_target(remote_url + "?role=controller&token=ct"));
}

TEST_F(RelaySessionReplies, OurHostJoinsTheTicketsSessionAndServesOurController) {
  RelayHostStage stage(cloud_);
  ASSERT_TRUE(stage.start()) << stage.describe();
  auto ticket = open(client(), stage.host_id());
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_EQ(ticket->target_device_id, stage.host_id());
  // The host was told on its signaling connection and dialled the relay as host.
  const std::string path = "/v1/relay/" + ticket->session_id;
  ASSERT_FALSE(cloud_.wait_relay_event("relay_waiting", path).empty()) << stage.describe();

  auto client = run(controller_via_relay(ticket->controller_ws_url(), 1));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->identity.host_id, stage.host_id());
  EXPECT_TRUE((*client)->identity.via_relay);
  EXPECT_EQ((*client)->identity.relay_kind, 1);
  EXPECT_FALSE(cloud_.wait_relay_event("relay_paired", path).empty());
  (*client)->disconnect();
}

TEST_F(RelaySessionReplies, TicketsNameTheNodesTheCloudChose) {
  RelayHostStage stage(cloud_);
  ASSERT_TRUE(stage.start()) << stage.describe();
  const json standby = {{"node_id", "n-standby"},
                        {"display_name", "Standby"},
                        {"region", "eu"},
                        {"ws_url", "wss://standby.example.test"},
                        {"node_pubkey_hex", std::string(64, 'a')},
                        {"issued_at_ms", 1},
                        {"expires_at_ms", 2},
                        {"signature_hex", std::string(128, 'b')}};
  ASSERT_TRUE(cloud_.script({{"cmd", "relay_session"},
                             {"relay_node_id", "n-near"},
                             {"tickets",
                              {{{"relay_node_id", "n-far"},
                                {"relay_ws_base", "ws://10.0.0.5:9"},
                                {"standby_candidates", json::array({standby})}}}}}));
  auto far = open(client(), stage.host_id());
  ASSERT_TRUE(far) << far.error();
  EXPECT_EQ(far->relay_node_id, "n-far");
  EXPECT_TRUE(far->relay_ws_url.starts_with("ws://10.0.0.5:9/v1/relay/")) << far->relay_ws_url;
  ASSERT_EQ(far->standby_candidates.size(), 1u);
  EXPECT_EQ(far->standby_candidates[0].node_id, "n-standby");
  EXPECT_EQ(far->standby_candidates[0].ws_url, "wss://standby.example.test");

  auto near = open(client(), stage.host_id());
  ASSERT_TRUE(near) << near.error();
  EXPECT_EQ(near->relay_node_id, "n-near");
  EXPECT_TRUE(near->standby_candidates.empty());
  // Only the ticket on the test cloud's own relay brought the host there.
  EXPECT_FALSE(cloud_.wait_relay_event("relay_waiting", "/v1/relay/" + near->session_id).empty());
  EXPECT_TRUE(cloud_.wait_relay_event("relay_waiting", "/v1/relay/" + far->session_id, 1, 0ms).empty());
}

}  // namespace
}  // namespace wevi_test
