// The warm-ups: the peek that never waits and starts one background
// measurement per base, the nearest-relay warm-up with its 90 s gate and
// 500 ms bound, and the standby candidates of a ticket (those whose
// certificate holds).
#include <gtest/gtest.h>

#include <thread>

#include "relay_lab.hpp"
#include "zivara/cloud/relay/relay_listing.hpp"
#include "zivara/cloud/relay/relay_warmup.hpp"

namespace cloud = wevi_zivara::cloud;
using namespace std::chrono_literals;

namespace {

// Polls `done` until it holds or 10 s passed.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<cloud::OfficialRelayNodeCert> listed_certs(wevi_test::RelayLab& lab) {
  auto client = lab.client();
  auto listed = wevi_test::run_to_completion(cloud::list_official_relay_nodes(client, "t", lab.env().certs));
  return listed ? listed->nodes : std::vector<cloud::OfficialRelayNodeCert>{};
}

void warm_nearest(wevi_test::RelayLab& lab, std::string base, std::vector<cloud::OfficialRelayNodeCert> nodes) {
  wevi_test::run_to_completion(
      cloud::warmup_nearest_official_relay_nodes(std::move(base), std::move(nodes), lab.env()));
}

}  // namespace

TEST(RelayWarmup, PeekReturnsAFreshTableAndOtherwiseWarmsInTheBackground) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(131, {{"node_id", "a"}});
  auto client = lab.client();
  const std::vector<cloud::RelayNodeRttProbe> held{{"held", 4}};
  lab.table.store(lab.cloud.base_url(), held, lab.clock.now());
  lab.clock.advance(179s);
  EXPECT_EQ(cloud::peek_or_warm_official_relay_rtts(client, "at-peek", lab.env()), held);
  EXPECT_TRUE(lab.cloud.requests_for("/v1/mesh/relay/nodes").empty());

  lab.clock.advance(1s);  // 180 s: stale
  EXPECT_TRUE(cloud::peek_or_warm_official_relay_rtts(client, "at-peek", lab.env()).empty());
  ASSERT_TRUE(eventually([&] {
    auto e = lab.table.entry();
    return e && wevi_test::ids_of(e->probes) == std::vector<std::string>{"a"};
  }));
  auto reqs = lab.cloud.requests_for("/v1/mesh/relay/nodes");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"].value("authorization", ""), "Bearer at-peek");
  EXPECT_EQ(wevi_test::ids_of(cloud::peek_or_warm_official_relay_rtts(client, "at-peek", lab.env())),
            std::vector<std::string>{"a"});
}

TEST(RelayWarmup, ATableForAnotherBaseCountsAsMissing) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(132, {{"node_id", "a"}});
  lab.table.store("http://127.0.0.1:1", {{"other", 1}}, lab.clock.now());
  auto client = lab.client();
  EXPECT_TRUE(cloud::peek_or_warm_official_relay_rtts(client, "t", lab.env()).empty());
  ASSERT_TRUE(eventually([&] { return lab.table.entry()->base == lab.cloud.base_url(); }));
}

TEST(RelayWarmup, OneBackgroundMeasurementPerBaseAtATime) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  auto n = lab.node(133, {{"node_id", "a"}});
  ASSERT_TRUE(lab.cloud.script({{"cmd", "relay_listing"}, {"delay_ms", 300}}));
  auto client = lab.client();
  EXPECT_TRUE(cloud::peek_or_warm_official_relay_rtts(client, "t", lab.env()).empty());
  EXPECT_TRUE(cloud::peek_or_warm_official_relay_rtts(client, "t", lab.env()).empty());
  ASSERT_TRUE(eventually([&] { return lab.table.entry().has_value(); }));
  // The flight is over once the table is written; a stale table starts the next one.
  lab.clock.advance(180s);
  ASSERT_TRUE(eventually([&] {
    (void)cloud::peek_or_warm_official_relay_rtts(client, "t", lab.env());
    return lab.requests_to("/v1/diag/ping", n) >= 2;
  }));
  EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 2u);
  EXPECT_EQ(lab.cloud.requests_for("/v1/mesh/relay/nodes").size(), 1u);  // the certificates were cached
  // The second flight writes this lab's table last: it must not outlive the lab.
  EXPECT_TRUE(eventually([&] {
    auto e = lab.table.entry();
    return e && e->measured_at == lab.clock.now();
  }));
}

TEST(RelayWarmup, NearestRelayIsTheStrictlyFastestInTime) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(141, {{"node_id", "slow"}, {"ping_delay_ms", 150}});
  lab.node(142, {{"node_id", "fast"}});
  lab.node(143, {{"node_id", "late"}, {"ping_delay_ms", 800}});  // past the 500 ms bound
  auto certs = listed_certs(lab);
  ASSERT_EQ(certs.size(), 3u);
  warm_nearest(lab, " " + lab.cloud.base_url() + "// ", certs);
  auto e = lab.nearest.entry();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->base, lab.cloud.base_url());
  EXPECT_EQ(e->node.node_id, "fast");
  EXPECT_LT(e->rtt_ms, 150u);
}

TEST(RelayWarmup, NearestRelayGateHoldsFor90SecondsPerBase) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  auto n = lab.node(144, {{"node_id", "a"}});
  auto certs = listed_certs(lab);
  const std::string base = lab.cloud.base_url();
  warm_nearest(lab, base, certs);
  ASSERT_TRUE(lab.nearest.entry());
  lab.clock.advance(89s + 999ms);
  warm_nearest(lab, base + "/", certs);
  EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 1u);
  lab.clock.advance(1ms);
  warm_nearest(lab, base, certs);
  EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 2u);
  warm_nearest(lab, "http://127.0.0.1:2", certs);  // another base always probes and takes the entry
  EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 3u);
  EXPECT_EQ(lab.nearest.entry()->base, "http://127.0.0.1:2");
}

TEST(RelayWarmup, NoAnswerKeepsThePreviousNearestRelay) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(145, {{"node_id", "a"}, {"ping_status", 500}});
  auto certs = listed_certs(lab);
  cloud::NearestRelay before{"http://127.0.0.1:3", certs.at(0), 12, lab.clock.now()};
  lab.nearest.store(before);
  warm_nearest(lab, lab.cloud.base_url(), certs);
  ASSERT_TRUE(lab.nearest.entry());
  EXPECT_EQ(lab.nearest.entry()->base, before.base);
  EXPECT_EQ(lab.nearest.entry()->rtt_ms, 12u);
}

TEST(RelayWarmup, AnEmptyNodeListOnlyMarksTheBase) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  warm_nearest(lab, lab.cloud.base_url() + "/", {});
  auto mark = lab.empty.entry();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->base, lab.cloud.base_url());
  EXPECT_FALSE(lab.nearest.entry());
}

TEST(RelayWarmup, AtMostSixteenNodesAreProbedAtOnce) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  for (int i = 0; i < 20; ++i) lab.node(150 + i, {{"ping_delay_ms", 150}});
  auto certs = listed_certs(lab);
  ASSERT_EQ(certs.size(), 20u);
  ASSERT_EQ(lab.max_probes_in_flight(), 0);
  warm_nearest(lab, lab.cloud.base_url(), certs);
  EXPECT_EQ(lab.max_probes_in_flight(), 16);
  EXPECT_TRUE(lab.nearest.entry());
}

TEST(RelayWarmup, StandbyCandidatesWarmInTheBackground) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(146, {{"node_id", "standby"}});
  auto certs = listed_certs(lab);
  cloud::cache_standby_official_relay_candidates(lab.cloud.base_url(), {}, lab.env());
  cloud::cache_standby_official_relay_candidates(lab.cloud.base_url() + "/", certs, lab.env());
  ASSERT_TRUE(eventually([&] { return lab.nearest.entry().has_value(); }));
  EXPECT_EQ(lab.nearest.entry()->node.node_id, "standby");
  EXPECT_EQ(lab.nearest.entry()->base, lab.cloud.base_url());
  EXPECT_FALSE(lab.empty.entry());  // the empty list started nothing
}

TEST(RelayWarmup, StandbyCandidatesWhoseCertificateFailsAreNeverProbed) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  const auto good = lab.node(151, {{"node_id", "good"}});
  const std::vector<wevi_test::RelayNodeInfo> bad = {lab.node(152, {{"bad_signature", true}}),
                                                     lab.node(153, {{"expired", true}}),
                                                     lab.node(154, {{"foreign_authority", true}})};
  auto client = lab.client();
  auto listed = wevi_test::run_to_completion(cloud::list_official_relay_nodes(client, "t", lab.env().certs));
  ASSERT_TRUE(listed && listed->refused.size() == bad.size());
  const auto probes_to = [&](const wevi_test::RelayNodeInfo& n) {
    return lab.requests_to("/v1/diag/ping", n) + lab.requests_to("/healthz", n);
  };

  // No authority key known (and a base of its own): nothing can vouch for the list, nothing
  // is probed.
  static cloud::OfficialRelayCertCache keyless_certs;  // whatever ran in the background may use it later
  auto keyless = lab.env();
  keyless.certs.certs = &keyless_certs;
  keyless.certs.key_pin = {[] { return std::optional<std::string>(); }, [](std::string_view) {}};
  cloud::cache_standby_official_relay_candidates(lab.cloud.base_url() + "/keyless", listed->nodes, keyless);
  // With the key, the good one among them is probed and becomes the nearest; the others never are.
  auto standby = listed->refused;
  standby.insert(standby.begin() + 1, listed->nodes.begin(), listed->nodes.end());
  cloud::cache_standby_official_relay_candidates(lab.cloud.base_url(), standby, lab.env());
  ASSERT_TRUE(eventually([&] { return lab.nearest.entry().has_value(); }));
  EXPECT_EQ(lab.nearest.entry()->node.node_id, "good");
  EXPECT_EQ(lab.nearest.entry()->base, lab.cloud.base_url()) << "the keyless call measured";
  EXPECT_EQ(probes_to(good), 1u) << "the keyless call probed it";
  for (const auto& n : bad) EXPECT_EQ(probes_to(n), 0u) << n.node_id;
}

TEST(RelayWarmup, OneNearestWarmupPerBaseAtATime) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  auto n = lab.node(147, {{"ping_delay_ms", 200}});
  auto certs = listed_certs(lab);
  cloud::cache_standby_official_relay_candidates(lab.cloud.base_url(), certs, lab.env());
  cloud::cache_standby_official_relay_candidates(lab.cloud.base_url(), certs, lab.env());
  ASSERT_TRUE(eventually([&] { return lab.nearest.entry().has_value(); }));
  EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 1u);
}
