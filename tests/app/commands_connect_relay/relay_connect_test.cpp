// The relayed connects through the dispatcher against our hosts (their mesh
// agents on the test cloud) and the test cloud as official relay and private
// node: moving a host onto the private cloud's room with its stream, the
// official relay by ticket, a room given by the user, and what each refuses:
// a room answered by another host gets no PIN and leaves nothing behind, and
// an official relay whose certificate fails is not dialled.
#include "app/commands/connect/relay_connect.hpp"
#include "relay_test.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/relay/redact.hpp"
#include "zivara/cloud/relay/relay_session.hpp"

namespace {

using namespace wevi_test::relay_commands;
using wevi_proto::cloud::derive_peer_code;
namespace rtext = commands::relay_connect_text;

// A relay ticket is requested here, so an empty request list for this path shows that a connect
// was refused before the cloud was involved.
constexpr const char* kSessionPath = "/v1/mesh/relay/session";

class RelayConnect : public CloudStageTest {
 protected:
  ConnectStage::Answer reconnect(const std::string& host_id, json pin) {
    return stage.call("reconnect_host_via_relay", {{"hostId", host_id}, {"securityPin", std::move(pin)}});
  }
  ConnectStage::Answer cloud_relay(const std::string& target, json pin) {
    return stage.call("connect_cloud_relay_node", {{"targetDeviceId", target}, {"securityPin", std::move(pin)}});
  }
  // Address and key of the node travel in the command itself, so a room can be joined without any
  // private cloud being configured.
  ConnectStage::Answer room(const std::string& room_id, json pin) {
    return stage.call("connect_self_hosted_room_node", {{"wsUrl", private_node_url()},
                                                        {"roomId", room_id},
                                                        {"accessToken", node_key},
                                                        {"securityPin", std::move(pin)}});
  }
  // Connected directly by address, as the user's direct connect leaves it.
  ConnectStage::State::ClientPtr connect_directly(RelayHostStage& host) {
    const json view = ok(stage.call("connect_zivara_host",
                                    {{"addr", host.host().address()}, {"securityPin", kPin}, {"remember", false}}));
    EXPECT_EQ(view.value("transport_kind", ""), "direct_p2p");
    // This is null if the connect left nothing registered, so callers assert on the result before
    // they use it.
    return registered(host.host_id());
  }
  // Counts the PIN prompts since the stage began. Zero at the end of a test means that no connect
  // in it had to ask the user.
  std::size_t prompts() {
    std::size_t n = 0;
    for (const auto& e : stage.events()) n += e.name == "zivara-auth-pending";
    return n;
  }
};

TEST_F(RelayConnect, ReconnectNeedsThePrivateCloud) {
  RelayHostStage* host = host_on_cloud();
  ASSERT_TRUE(host);
  EXPECT_EQ(error_of(reconnect(host->host_id(), kPin)), rtext::kNoPrivateCloud);
  ASSERT_TRUE(connect_directly(*host));
  // There is still no private cloud, but a live direct session changes the answer: the text says
  // that the direct path is held, and the session is not given up for a relay that cannot be
  // reached.
  EXPECT_EQ(error_of(reconnect(host->host_id(), kPin)), rtext::kDirectPathHeld);
  EXPECT_TRUE(registered(host->host_id())->is_connected()) << "the direct session stays";
}

TEST_F(RelayConnect, ReconnectMovesTheHostAndItsStreamOntoTheRoom) {
  RelayHostStage* host = host_on_cloud();
  ASSERT_TRUE(host);
  auto direct = connect_directly(*host);
  ASSERT_TRUE(direct);
  const auto targets = direct->cached_targets();
  ASSERT_FALSE(targets.empty());
  // The stream must be running before the reconnect, or there would be no subscription to carry
  // over.
  ASSERT_TRUE(run_on(stage.runtime(), direct->subscribe_stream_with_codecs(targets[0].id, 24, {})));
  // With the configuration in the file but not in the held state, the reconnect succeeds only if
  // it also looks in the file.
  use_private_cloud(false);  // only in the file
  ASSERT_TRUE(wait_in_room(*host, derive_peer_code(host->host_id())));

  // The blanks around the PIN are dropped before it is sent; the host would not accept them as
  // part of it.
  const json view = ok(reconnect(host->host_id(), std::string(" ") + kPin + " "));
  EXPECT_EQ(view.at("host_id"), host->host_id());
  EXPECT_EQ(view.at("transport_kind"), "self_hosted_relay");
  EXPECT_EQ(view.at("connected"), true);
  auto relayed = registered(host->host_id());
  ASSERT_TRUE(relayed);
  // The relayed session is a new client object and not the old one switched over. The test keeps
  // its own pointer to the old one, so it can still check below that it ended.
  EXPECT_NE(relayed, direct);
  EXPECT_TRUE(relayed->identity.via_relay);
  // The relayed endpoint's URL contains the node's key, so the view shows it only in redacted
  // form.
  EXPECT_EQ(view.at("addr"), wevi_zivara::cloud::redact_relay_key(relayed->identity.endpoint_url, node_key));
  EXPECT_EQ(view.value("addr", "").find(node_key), std::string::npos);
  // Nothing subscribed on the new client in this test, so the subscription can only have been
  // taken over from the direct one.
  EXPECT_TRUE(relayed->is_stream_subscribed());
  EXPECT_FALSE(direct->is_connected()) << "the replaced session ended";
  EXPECT_EQ(prompts(), 0u) << "the typed PIN went to the host that asked";
  const auto lease = stage.state().lookup_authorized_session_lease(host->host_id());
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->peer_code, derive_peer_code(host->host_id()));
}

TEST_F(RelayConnect, ARoomAnsweredByAnotherHostGetsNoPin) {
  RelayHostStage* wanted = host_on_cloud();
  RelayHostStage* other = host_on_cloud();
  ASSERT_TRUE(wanted && other);
  use_private_cloud();
  // The code comes from the wanted host, while only the other one will wait in the room of that
  // name, so whoever answers there has the wrong identity.
  const std::string code = derive_peer_code(wanted->host_id());

  // The reconnect of a known host, then a room the user names by its code.
  ASSERT_TRUE(wait_in_room(*other, code));
  EXPECT_TRUE(error_of(reconnect(wanted->host_id(), kPin)).starts_with("HOST_IDENTITY_MISMATCH: "));
  // The host is put into the room anew, so the second attempt does not depend on what the first
  // one left there.
  ASSERT_TRUE(wait_in_room(*other, code));
  // No host id is passed here: the room's name is itself a peer code, and the answering host is
  // measured against it.
  EXPECT_TRUE(error_of(room(code, kPin)).starts_with("HOST_IDENTITY_MISMATCH: "));

  // These checks cover both attempts together: no client, no lease, no PIN tried at the host, no
  // controller seen by it and no prompt shown to the user.
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(other->host_id()));
  EXPECT_EQ(audit_events(other->host(), "auth_pin_failed"), 0u);
  EXPECT_EQ(audit_events(other->host(), "auth_pin_verified"), 0u);
  EXPECT_TRUE(other->host().connected_names().empty());
  EXPECT_EQ(prompts(), 0u);
}

TEST_F(RelayConnect, ARoomByItsCodeWithOrWithoutThePin) {
  RelayHostStage* host = host_on_cloud();
  ASSERT_TRUE(host);
  const std::string code = derive_peer_code(host->host_id());
  // Mixes a dash and a blank, as in "123-456 789"; both must go before the text can name the room
  // where the host waits.
  const std::string typed = code.substr(0, 3) + "-" + code.substr(3, 3) + " " + code.substr(6);
  ASSERT_TRUE(wait_in_room(*host, code));
  const json view = ok(room(typed, kPin));
  EXPECT_EQ(view.at("host_id"), host->host_id());
  EXPECT_EQ(view.at("transport_kind"), "self_hosted_relay");
  EXPECT_EQ(view.value("addr", "").find(node_key), std::string::npos) << "the room's key is not shown";
  EXPECT_EQ(stage.state().lookup_authorized_session_lease(host->host_id())->peer_code, code);
  EXPECT_EQ(audit_events(host->host(), "auth_pin_verified"), 1u);

  // Without a PIN the host asks; the prompt's answer completes the connect.
  ASSERT_TRUE(wait_in_room(*host, code));
  // Taken before the connect starts, so the wait below sees only newer events and cannot miss a
  // prompt that comes quickly.
  const auto from = stage.event_count();
  // Started without waiting: the command cannot finish until the PIN is given, and it is this same
  // test that gives it.
  auto pending = stage.start("connect_self_hosted_room_node",
                             {{"wsUrl", private_node_url()}, {"roomId", code}, {"accessToken", node_key}});
  const auto prompt = stage.wait_event("zivara-auth-pending", from);
  ASSERT_TRUE(prompt);
  // The prompt names the host that asks, so the user knows whose PIN is wanted.
  EXPECT_EQ(prompt->payload.value("host_id", ""), host->host_id());
  // The attempt id ties the answer to this one pending connect; the PIN goes in through a separate
  // command, and the waiting one then completes.
  ASSERT_EQ(stage
                .call("submit_pending_connect_auth",
                      {{"attemptId", prompt->payload.value("attempt_id", "")}, {"securityPin", kPin}})
                .kind,
            Kind::Json);
  EXPECT_EQ(ok(ConnectStage::wait(pending)).at("host_id"), host->host_id());
  auto client = registered(host->host_id());
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->is_connected());
}

TEST_F(RelayConnect, ARoomsKeyNeverShowsInATextOrAddress) {
  // Nothing accepts connections at this address, so the connect fails with a text that mentions
  // the endpoint, which is where the key could slip out.
  const std::string refused = cloud.refused_base_url();
  const std::string error = error_of(
      stage.call("connect_self_hosted_room_node",
                 {{"wsUrl", refused}, {"roomId", "123456789"}, {"accessToken", node_key}, {"securityPin", kPin}}));
  EXPECT_EQ(error.find(node_key), std::string::npos) << error;
  // The marker must be present too. Without this check, a text that left out the address
  // altogether would pass without showing that redaction works.
  EXPECT_NE(error.find("<redacted>"), std::string::npos) << error;
}

TEST_F(RelayConnect, OfficialRelayByTicket) {
  RelayHostStage* host = host_on_cloud();
  ASSERT_TRUE(host);
  // Signed out: nothing is asked of the cloud.
  EXPECT_EQ(error_of(cloud_relay(host->host_id(), kPin)), rtext::kSignInFirst);
  sign_in();
  // The comparison with this device's own id ignores the blanks around it.
  EXPECT_EQ(error_of(cloud_relay("  " + stage.state().device_id + " ", kPin)), commands::kSelfConnectionRefused);
  // Covers both refusals above, the signed-out one and the one for this device itself.
  EXPECT_TRUE(cloud.requests_for(kSessionPath).empty());

  const json view = ok(cloud_relay(" " + host->host_id(), std::string(" ") + kPin + " "));
  EXPECT_EQ(view.at("host_id"), host->host_id());
  // The target's leading blank stays in the shown address and, as checked below, in the request
  // body. Only the host_id of the view is without it.
  EXPECT_EQ(view.at("addr"), "relay:// " + host->host_id());
  EXPECT_EQ(view.at("transport_kind"), "official_relay");
  const auto reqs = cloud.requests_for(kSessionPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"].value("authorization", ""), "Bearer " + account_token);
  const json body = json::parse(reqs[0].value("body", "{}"));
  EXPECT_EQ(body.value("target_device_id", ""), " " + host->host_id());
  EXPECT_EQ(body.value("controller_device_id", ""), stage.state().device_id);
  auto first = registered(host->host_id());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->identity.via_relay);
  const auto lease = stage.state().lookup_authorized_session_lease(host->host_id());
  // The PIN is kept in the lease in sealed form; unsealing it gives the trimmed PIN, not the text
  // as typed.
  ASSERT_TRUE(lease && lease->sealed_pin);
  EXPECT_EQ(stage.state().unseal_lease_pin(*lease), kPin);

  // A second one replaces the first.
  ASSERT_EQ(cloud_relay(host->host_id(), kPin).kind, Kind::Json);
  // The pointer to the first client is still held, so the new one must be a different object, and
  // the old one can be seen to have ended.
  EXPECT_NE(registered(host->host_id()), first);
  EXPECT_FALSE(first->is_connected());
  EXPECT_EQ(prompts(), 0u);
}

TEST_F(RelayConnect, AnOfficialRelayWhoseCertificateFailsIsNotDialled) {
  RelayHostStage* host = host_on_cloud();
  ASSERT_TRUE(host);
  sign_in();
  wevi_zivara::cloud::set_trusted_cloud_authority_pubkey(cloud.authority_pubkey_hex());  // as a sign-in leaves it
  // Starts a relay node on its own loopback address and returns its base URL. The port is known
  // only from the acknowledgement, which has to be read before the next script call replaces it.
  const auto node = [&](const std::string& address, json knobs) {
    knobs["cmd"] = "relay_node";
    knobs["host"] = address;
    EXPECT_TRUE(cloud.script(knobs));
    return "ws://" + address + ":" + std::to_string(cloud.last_ack().value("port", 0));
  };
  const std::string forged = node("127.0.0.81", {{"bad_signature", true}});
  const std::string good = node("127.0.0.82", json::object());
  // The tickets are handed out in order, one for each session request: the first connect gets the
  // forged node and the second the good one.
  ASSERT_TRUE(cloud.script({{"cmd", "relay_session"},
                            {"tickets",
                             {{{"relay_ws_base", forged}, {"relay_node_id", "node-127.0.0.81"}},
                              {{"relay_ws_base", good}, {"relay_node_id", "node-127.0.0.82"}}}}}));
  // Counts the controller connections that reached one node. The role filter leaves out the host's
  // own leg, and the Host header tells the two nodes apart, since the test cloud records the
  // requests of both.
  const auto controller_legs_at = [&](const std::string& base) {
    std::size_t n = 0;
    for (const auto& r : cloud.requests_for())
      n += r.value("path", "").starts_with("/v1/relay/") && r.value("query", "").starts_with("role=controller") &&
           "ws://" + r["headers"].value("host", "") == base;
    return n;
  };

  // The connect ends with the refusal and does not go on to another ticket by itself; it takes a
  // second call to reach the good node.
  const std::string refused = error_of(cloud_relay(host->host_id(), kPin));
  EXPECT_TRUE(
      refused.starts_with("official relay node node-127.0.0.81 refused before dialling: "
                          "invalid official relay Ed25519 signature"))
      << refused;
  // The node's log stays empty of controllers, so the certificate was judged before any connection
  // and not after one.
  EXPECT_EQ(controller_legs_at(forged), 0u);
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(host->host_id()));
  // The next ticket names a node whose certificate holds: it carries the session.
  const json view = ok(cloud_relay(host->host_id(), kPin));
  EXPECT_EQ(view.at("transport_kind"), "official_relay");
  EXPECT_GT(controller_legs_at(good), 0u);
}

TEST_F(RelayConnect, ARefusedRelaySessionChangesNothing) {
  sign_in();
  // The account is valid but the device is unknown to the cloud, which refuses the session; the
  // user sees the text for an offline host, and neither a client nor a lease is left behind.
  EXPECT_EQ(error_of(cloud_relay("no-such-device", kPin)), wevi_zivara::cloud::relay_text::kOfflineSignaling);
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease("no-such-device"));
}

}  // namespace
