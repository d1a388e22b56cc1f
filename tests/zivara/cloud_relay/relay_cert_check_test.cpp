// The controller's certificate check of an official relay before it dials it: the rule on
// its own, then the race's relay stage against the test cloud's official relay nodes and our
// host (host_fixture): a relay whose certificate fails is never dialled by our controller, its
// reason is named, and the stage goes on to the next node or ends with that reason.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_stage_support.hpp"
#include "zivara/cloud/relay/relay_ticket_check.hpp"
#include "zivara/cloud_agent/relay_cert_signer.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wevi_proto::cloud::RelaySessionTicket;
using wevi_zivara::cloud::OfficialRelayNodeCert;
using wevi_zivara::cloud::RelayFallbackEnv;
using wevi_zivara::cloud::TransportPathKind;
namespace check_text = wevi_zivara::cloud::relay_check_text;

RelaySessionTicket ticket_for(std::string relay_ws_url, std::optional<std::string> node) {
  RelaySessionTicket t;
  t.session_id = "s1";
  t.relay_ws_url = std::move(relay_ws_url);
  t.relay_node_id = std::move(node);
  return t;
}

TEST(OfficialRelayTicketCheck, ARelayIsDialledOnlyWhenTheCertificateOfItsNodeHolds) {
  wevi_zivara::cloud::test::RelayAuthority authority, stranger;
  ASSERT_TRUE(authority.ready() && stranger.ready());
  const std::uint64_t now = 1'700'000'000'000;
  const std::string base = "https://cloud.example.net";
  const std::string relay = "wss://r1.example.net:443/v1/relay/s1?v=2";
  const auto cert = [&](const wevi_zivara::cloud::test::RelayAuthority& by, std::string node, std::string ws_url,
                        std::uint64_t life_ms = 3'600'000) {
    auto c = by.cert(std::move(ws_url), now, life_ms);
    c.node_id = std::move(node);
    return by.sign(std::move(c));
  };
  const auto valid = cert(authority, "n1", "wss://r1.example.net:443");
  const auto n1 = std::optional<std::string>("n1");
  const auto refused = [](std::string label, std::string_view why) {
    return std::string(label) + std::string(check_text::kRefusedBeforeDialling) + std::string(why);
  };
  const struct {
    const char* name;
    RelaySessionTicket ticket;
    bool on_this_machine;
    std::vector<OfficialRelayNodeCert> known;
    bool key_known;
    std::optional<std::string> want;  // none: dialled; else the whole reason, or a part of it
    bool exact;
  } cases[] = {
      {"the cloud's own relay needs no certificate",
       ticket_for("wss://cloud.example.net/v1/relay/s1", n1),
       false,
       {},
       true,
       std::nullopt,
       true},
      {"the node's certificate holds",
       ticket_for(relay, n1),
       false,
       {cert(authority, "n0", "wss://x:1"), valid},
       true,
       std::nullopt,
       true},
      {"no node named: the certificate of the relay's host and port",
       ticket_for(relay, std::nullopt),
       false,
       {valid},
       true,
       std::nullopt,
       true},
      {"no certificate names the node",
       ticket_for(relay, n1),
       false,
       {cert(authority, "n2", "wss://r1.example.net:443")},
       true,
       refused("official relay node n1", check_text::kNoCertificate),
       true},
      {"no certificate names the relay",
       ticket_for(relay, std::nullopt),
       false,
       {},
       true,
       refused("official relay r1.example.net:443", check_text::kNoCertificate),
       true},
      {"no certificate, the cloud on this machine", ticket_for(relay, n1), true, {}, true, std::nullopt, true},
      {"no authority key to check it with",
       ticket_for(relay, n1),
       false,
       {valid},
       false,
       refused("official relay node n1", check_text::kNoAuthorityKey),
       true},
      {"expired",
       ticket_for(relay, n1),
       false,
       {cert(authority, "n1", "wss://r1.example.net:443", 0)},
       true,
       refused("official relay node n1", "official relay certificate expired or not yet valid"),
       true},
      {"a bad signature",
       ticket_for(relay, n1),
       false,
       {wevi_zivara::cloud::test::tampered(valid)},
       true,
       refused("official relay node n1", "invalid official relay Ed25519 signature"),
       false},
      {"signed by another authority",
       ticket_for(relay, n1),
       false,
       {cert(stranger, "n1", "wss://r1.example.net:443")},
       true,
       refused("official relay node n1", "invalid official relay Ed25519 signature"),
       false},
      {"a bad signature, even with the cloud on this machine",
       ticket_for(relay, n1),
       true,
       {wevi_zivara::cloud::test::tampered(valid)},
       true,
       refused("official relay node n1", "invalid official relay Ed25519 signature"),
       false},
      {"the node is certified for another address",
       ticket_for(relay, n1),
       false,
       {cert(authority, "n1", "wss://r2.example.net:443")},
       true,
       refused("official relay node n1",
               "its certificate is for r2.example.net:443, not for the ticket's relay r1.example.net:443"),
       true},
      {"the first certificate of the node counts",
       ticket_for(relay, n1),
       false,
       {cert(authority, "n1", "wss://r1.example.net:443", 0), valid},
       true,
       refused("official relay node n1", "official relay certificate expired or not yet valid"),
       true},
  };
  for (const auto& c : cases) {
    const auto key = c.key_known ? std::optional<std::string>(authority.pubkey_hex()) : std::nullopt;
    const auto got =
        wevi_zivara::cloud::official_relay_ticket_refusal(c.ticket, base, c.on_this_machine, c.known, key, now);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else if (c.exact) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_TRUE(got->starts_with(*c.want)) << c.name << ": " << *got;
    }
  }
  // The same cloud over plain http: its own address is its relay only on this machine.
  const auto own = ticket_for("ws://cloud.example.net/v1/relay/s1", n1);
  const std::string plain = "http://cloud.example.net";
  EXPECT_EQ(wevi_zivara::cloud::official_relay_ticket_refusal(own, plain, false, {}, authority.pubkey_hex(), now),
            refused("official relay node n1", check_text::kNoCertificate));
  EXPECT_EQ(wevi_zivara::cloud::official_relay_ticket_refusal(own, plain, true, {}, authority.pubkey_hex(), now),
            std::nullopt);
}

// The controller's relay legs that reached `authority` ("host:port"), media lanes included.
std::size_t controller_legs_at(CloudFixture& cloud, const std::string& authority) {
  std::size_t n = 0;
  for (const auto& r : cloud.requests_for())
    if (r.value("path", "").starts_with("/v1/relay/") && r.value("query", "").starts_with("role=controller") &&
        r["headers"].value("host", "") == authority)
      ++n;
  return n;
}

std::string authority_of(const std::string& ws_url) { return ws_url.substr(ws_url.find("://") + 3); }

// The stage's stores of one test: its warm-ups run on in the background after the test and
// use them there, so, like the process-wide ones, they live as long as the process.
struct StageStores {
  wevi_zivara::cloud::OfficialRelayCertCache certs;
  wevi_zivara::cloud::RelayRttTableCache table;
  std::optional<std::string> pinned;
};
StageStores& lasting_stage_stores() {
  static auto* all = new std::vector<std::unique_ptr<StageStores>>;
  return *all->emplace_back(std::make_unique<StageStores>());
}

// The test cloud's official relay nodes, with the stage's stores of this test's own and the
// cloud's authority key trusted.
class CertifiedRelays {
 public:
  explicit CertifiedRelays(RelayStageRig& rig) : rig_(rig), stores_(lasting_stage_stores()) {
    stores_.pinned = rig.cloud.authority_pubkey_hex();
  }

  // A node on 127.0.0.<last> with the fixture's knobs; its relay base and node id.
  std::pair<std::string, std::string> node(int last, json knobs = json::object()) {
    knobs["cmd"] = "relay_node";
    knobs["host"] = "127.0.0." + std::to_string(last);
    if (!rig_.cloud.script(knobs)) return {};
    const auto& ack = rig_.cloud.last_ack();
    return {"ws://" + knobs["host"].get<std::string>() + ":" + std::to_string(ack.value("port", 0)),
            "node-" + knobs["host"].get<std::string>()};
  }

  RelayFallbackEnv env() const {
    RelayFallbackEnv e;
    e.measure.certs.certs = &stores_.certs;
    auto* pinned = &stores_.pinned;
    e.measure.certs.key_pin = {[pinned] { return *pinned; },
                               [pinned](std::string_view k) { *pinned = std::string(k); }};
    e.measure.table = &stores_.table;
    return e;
  }

 private:
  RelayStageRig& rig_;
  StageStores& stores_;
};

// The tickets the cloud hands out next, one each: (relay base, node id).
json tickets(const std::vector<std::pair<std::string, std::string>>& shapes) {
  json list = json::array();
  for (const auto& [base, node] : shapes) list.push_back({{"relay_ws_base", base}, {"relay_node_id", node}});
  return {{"cmd", "relay_session"}, {"tickets", list}};
}

TEST(OfficialRelayCertificates, ARelayWhoseCertificateFailsIsNeverDialledAndTheNextNodeCarriesTheSession) {
  RelayStageRig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  CertifiedRelays relays(rig);
  const auto good = relays.node(61);
  const auto bad_signature = relays.node(62, {{"bad_signature", true}});
  const auto expired = relays.node(63, {{"expired", true}});
  const auto foreign = relays.node(64, {{"foreign_authority", true}});
  const auto unlisted = relays.node(65, {{"listed", false}});
  ASSERT_FALSE(good.first.empty() || bad_signature.first.empty() || expired.first.empty() || foreign.first.empty() ||
               unlisted.first.empty());
  const struct {
    const char* name;
    std::pair<std::string, std::string> bad;  // relay base, node id of the first ticket
    std::string why;
  } cases[] = {
      {"a bad signature", bad_signature, "invalid official relay Ed25519 signature"},
      {"an expired certificate", expired, "official relay certificate expired or not yet valid"},
      {"a certificate of another authority", foreign, "invalid official relay Ed25519 signature"},
      {"a node certified for another address",
       {unlisted.first, good.second},
       "its certificate is for " + authority_of(good.first) + ", not for the ticket's relay " +
           authority_of(unlisted.first)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked_before = bodies(rig.cloud, kSessionPath).size();
    const std::size_t good_legs_before = controller_legs_at(rig.cloud, authority_of(good.first));
    ASSERT_TRUE(rig.cloud.script(tickets({c.bad, good})));
    const auto started = std::chrono::steady_clock::now();
    auto r = rig.run(rig.inputs(), relays.env());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(r.has_value()) << r.error();
    std::cout << "[ relay ] " << c.name << ": the session through the next node in " << took.count() << " ms\n";
    EXPECT_EQ(r->kind, TransportPathKind::OfficialRelay);
    EXPECT_EQ(r->guard.host_id(), rig.host->host_id);

    const auto asked = bodies(rig.cloud, kSessionPath);
    ASSERT_EQ(asked.size() - asked_before, 2u);
    EXPECT_EQ(asked.back()["exclude_node_ids"], json::array({c.bad.second}));
    const auto w = rig.warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("official relay refused before dialling; failing over to next candidate"), std::string::npos)
        << w[0];
    EXPECT_NE(w[0].find("node_id=" + c.bad.second), std::string::npos) << w[0];
    EXPECT_NE(w[0].find(c.why), std::string::npos) << w[0];
    // Our controller never reached the refused relay; the fixture logs those it did reach.
    EXPECT_EQ(controller_legs_at(rig.cloud, authority_of(c.bad.first)), 0u);
    EXPECT_GT(controller_legs_at(rig.cloud, authority_of(good.first)), good_legs_before);
    drop_on(rig.loop, r);
  }
}

TEST(OfficialRelayCertificates, WhenEveryTicketNamesARelayThatFailsTheStageEndsWithTheReason) {
  RelayStageRig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  CertifiedRelays relays(rig);
  const auto good = relays.node(71);
  const auto bad_signature = relays.node(72, {{"bad_signature", true}});
  const auto expired = relays.node(73, {{"expired", true}});
  ASSERT_FALSE(good.first.empty() || bad_signature.first.empty() || expired.first.empty());
  ASSERT_TRUE(rig.cloud.script(tickets({bad_signature, {bad_signature.first, good.second}, expired})));
  const auto started = std::chrono::steady_clock::now();
  auto r = rig.run(rig.inputs(), relays.env());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_FALSE(r.has_value());
  std::cout << "[ relay ] three refused relays: the stage ended in " << took.count() << " ms\n";
  EXPECT_EQ(r.error(), "official relay node " + expired.second + std::string(check_text::kRefusedBeforeDialling) +
                           "official relay certificate expired or not yet valid");
  const auto asked = bodies(rig.cloud, kSessionPath);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2]["exclude_node_ids"], json::array({bad_signature.second, good.second}));
  EXPECT_EQ(rig.warnings().size(), 3u);
  for (const auto& relay : {bad_signature.first, expired.first})
    EXPECT_EQ(controller_legs_at(rig.cloud, authority_of(relay)), 0u) << relay;
}

}  // namespace
}  // namespace wevi_test
