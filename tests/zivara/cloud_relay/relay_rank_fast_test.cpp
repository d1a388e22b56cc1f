// The fast ranking on the relay path of a connect: the table it may reuse,
// the bounded listing, and the early ends once near nodes answered.
#include <gtest/gtest.h>

#include <algorithm>

#include "relay_lab.hpp"
#include "zivara/cloud/relay/relay_listing.hpp"
#include "zivara/cloud/relay/relay_rtt_probe.hpp"
#include "zivara/rt/timeout.hpp"

namespace cloud = wevi_zivara::cloud;
using namespace std::chrono_literals;

namespace {

std::vector<cloud::RelayNodeRttProbe> rank(wevi_test::RelayLab& lab) {
  auto client = lab.client();
  return wevi_test::run_to_completion(cloud::probe_official_relay_rtts_fast(client, "at-rank", lab.env()));
}

}  // namespace

TEST(RelayRankFast, UsesATableYoungerThan180Seconds) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(81, {{"node_id", "a"}});
  const std::vector<cloud::RelayNodeRttProbe> held{{"held", 3}};
  lab.table.store(lab.cloud.base_url(), held, lab.clock.now());
  lab.clock.advance(179s + 999ms);
  EXPECT_EQ(rank(lab), held);
  EXPECT_TRUE(lab.cloud.requests_for("/v1/mesh/relay/nodes").empty());
  lab.clock.advance(1ms);
  EXPECT_EQ(wevi_test::ids_of(rank(lab)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(wevi_test::ids_of(lab.table.entry()->probes), (std::vector<std::string>{"a"}));
}

TEST(RelayRankFast, ASlowListingGivesNothingAndCachesNothing) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(82, {{"node_id", "a"}});
  ASSERT_TRUE(lab.cloud.script({{"cmd", "relay_listing"}, {"delay_ms", 2000}}));
  EXPECT_TRUE(rank(lab).empty());
  EXPECT_FALSE(lab.table.entry());
  EXPECT_FALSE(lab.certs.read(lab.cloud.base_url(), 300s, lab.clock.now()));
}

TEST(RelayRankFast, ABadCertificateIsDroppedAndTheNextNodeRanked) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(83, {{"node_id", "forged"}, {"bad_signature", true}});
  auto n = lab.node(84, {{"node_id", "b"}});
  EXPECT_EQ(wevi_test::ids_of(rank(lab)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 1u);
}

TEST(RelayRankFast, ANearUdpAnswerEndsTheWaitForSlowNodes) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  // near: UDP at once; far1, far2: only HTTP, 200 ms late (inside 240 ms, outside 30 ms).
  lab.node(85, {{"node_id", "near"}, {"ping_delay_ms", 200}});
  lab.node(86, {{"node_id", "far1"}, {"udp", "silent"}, {"ping_delay_ms", 200}});
  lab.node(87, {{"node_id", "far2"}, {"udp", "silent"}, {"ping_delay_ms", 200}});
  EXPECT_EQ(wevi_test::ids_of(rank(lab)), (std::vector<std::string>{"near"}));
}

TEST(RelayRankFast, WithoutANearNodeSlowerAnswersAreWaitedFor) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(88, {{"node_id", "a"}, {"udp", "silent"}, {"ping_delay_ms", 120}});
  lab.node(89, {{"node_id", "b"}, {"udp", "silent"}, {"ping_delay_ms", 70}});
  lab.node(90, {{"node_id", "c"}, {"udp", "silent"}, {"ping_delay_ms", 900}});  // past 240 ms
  EXPECT_EQ(wevi_test::ids_of(rank(lab)), (std::vector<std::string>{"b", "a"}));
}

TEST(RelayRankFast, TwoNearNodesEndTheRankingAtOnce) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(91, {{"node_id", "a"}, {"ping_delay_ms", 200}});
  lab.node(92, {{"node_id", "b"}, {"ping_delay_ms", 200}});
  lab.node(93, {{"node_id", "c"}, {"udp", "silent"}});  // HTTP at once, but after the two UDP answers
  auto ranked = rank(lab);
  auto ids = wevi_test::ids_of(ranked);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));  // c answered over HTTP meanwhile, but was not waited for
}

TEST(RelayRankFast, ADroppedRankingStopsItsProbesAndWritesNothing) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(94, {{"node_id", "a"}, {"udp", "silent"}, {"ping_delay_ms", 150}});
  auto client = lab.client();
  ASSERT_FALSE(lab.certs.read(lab.cloud.base_url(), 300s, lab.clock.now()));
  auto listed = wevi_test::run_to_completion(cloud::list_official_relay_nodes(client, "t", lab.env().certs));
  ASSERT_TRUE(listed && listed->nodes.size() == 1);
  // Dropped during the UDP window; the loop runs on until nothing is left to do.
  auto ranked = wevi_test::run_to_completion(
      wevi_zivara::rt::with_timeout(cloud::probe_official_relay_rtts_fast(client, "t", lab.env()), 40ms));
  EXPECT_FALSE(ranked);
  EXPECT_FALSE(lab.table.entry());
}
