// The background measurement of the official relay nodes: the table it
// reuses, how HTTP and UDP results merge, the five UDP echoes, and what it
// leaves in the table when the cloud or the nodes fail.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "relay_lab.hpp"
#include "zivara/cloud/relay/relay_rtt_probe.hpp"
#include "zivara/preflight/edge_echo.hpp"

namespace cloud = wevi_zivara::cloud;
using namespace std::chrono_literals;

namespace {

std::vector<cloud::RelayNodeRttProbe> measure(wevi_test::RelayLab& lab) {
  auto client = lab.client();
  return wevi_test::run_to_completion(cloud::probe_official_relay_rtts(client, "at-measure", lab.env()));
}

// The echo requests the node on `host` received (logged with the host as their path).
std::size_t echoes_to(wevi_test::CloudFixture& fixture, const std::string& host) {
  fixture.sync();
  return fixture.wait_relay_event("relay_echo", host, std::numeric_limits<std::size_t>::max(), 0ms).size();
}

}  // namespace

TEST(RelayRttMeasure, MergesUdpAndHttpNearestFirst) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  // a: UDP echo fast, HTTP slow; b: no UDP, HTTP after 60 ms; c: answers nothing.
  lab.node(61, {{"node_id", "a"}, {"ping_delay_ms", 200}});
  lab.node(62, {{"node_id", "b"}, {"udp", "silent"}, {"ping_delay_ms", 60}});
  lab.node(63, {{"node_id", "c"}, {"udp", "silent"}, {"ping_status", 500}});
  auto probes = measure(lab);
  ASSERT_EQ(wevi_test::ids_of(probes), (std::vector<std::string>{"a", "b"}));
  EXPECT_LT(probes[0].rtt_ms, 200u);  // a keeps its UDP time
  EXPECT_GE(probes[1].rtt_ms, 60u);
  auto entry = lab.table.entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->base, lab.cloud.base_url());
  EXPECT_EQ(entry->probes, probes);
}

TEST(RelayRttMeasure, AReplyFromAnotherAddressDoesNotCount) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(64, {{"node_id", "a"}, {"udp", "other_source"}, {"ping_status", 500}});
  EXPECT_TRUE(measure(lab).empty());
  EXPECT_EQ(echoes_to(lab.cloud, "127.0.0.64"), 1u);
}

TEST(RelayRttMeasure, OnlyTheFirstFiveNodesGetAnEcho) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  for (int i = 0; i < 7; ++i) lab.node(70 + i);
  auto probes = measure(lab);
  EXPECT_EQ(probes.size(), 7u);  // every node over HTTP
  for (int i = 0; i < 7; ++i) {
    const std::string host = "127.0.0." + std::to_string(70 + i);
    EXPECT_EQ(echoes_to(lab.cloud, host), i < 5 ? 1u : 0u) << host;
  }
}

TEST(RelayRttMeasure, AFreshTableForTheSameBaseIsReturnedWithoutTraffic) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  auto n = lab.node(65, {{"node_id", "a"}});
  const std::vector<cloud::RelayNodeRttProbe> held{{"held", 7}};
  lab.table.store(lab.cloud.base_url(), held, lab.clock.now());
  lab.clock.advance(119s + 999ms);
  EXPECT_EQ(measure(lab), held);
  EXPECT_TRUE(lab.cloud.requests_for("/v1/mesh/relay/nodes").empty());
  EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 0u);
  lab.clock.advance(1ms);  // 120 s: measured again
  EXPECT_EQ(wevi_test::ids_of(measure(lab)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 1u);
}

TEST(RelayRttMeasure, ATableForAnotherBaseIsNotUsedAndIsReplaced) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(66, {{"node_id", "a"}});
  lab.table.store(lab.cloud.base_url() + "/", {{"other", 1}}, lab.clock.now());  // compared byte for byte
  EXPECT_EQ(wevi_test::ids_of(measure(lab)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(lab.table.entry()->base, lab.cloud.base_url());
}

TEST(RelayRttMeasure, CachedCertificatesSpareTheListing) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(67, {{"node_id", "a"}});
  ASSERT_EQ(measure(lab).size(), 1u);
  lab.clock.advance(150s);  // table stale, certificates still young
  ASSERT_EQ(measure(lab).size(), 1u);
  EXPECT_EQ(lab.cloud.requests_for("/v1/mesh/relay/nodes").size(), 1u);
}

TEST(RelayRttMeasure, NoValidCertificateWritesAnEmptyTable) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(68, {{"bad_signature", true}});
  EXPECT_TRUE(measure(lab).empty());
  auto entry = lab.table.entry();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->probes.empty());
  lab.clock.advance(100s);
  EXPECT_TRUE(measure(lab).empty());
  EXPECT_EQ(lab.cloud.requests_for("/v1/mesh/relay/nodes").size(), 1u);  // the empty table was fresh
}

TEST(RelayRttMeasure, FailuresLeaveTheOlderTable) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  const std::vector<cloud::RelayNodeRttProbe> old{{"old", 9}};
  lab.table.store(lab.cloud.base_url(), old, lab.clock.now());
  lab.clock.advance(200s);
  // The listing fails: nothing measured, table untouched.
  ASSERT_TRUE(lab.cloud.reply("/v1/mesh/relay/nodes", {{"status", 500}, {"times", 1}}));
  EXPECT_TRUE(measure(lab).empty());
  EXPECT_EQ(lab.table.entry()->probes, old);
  // Every node silent.
  lab.node(69, {{"udp", "silent"}, {"ping_status", 500}});
  EXPECT_TRUE(measure(lab).empty());
  EXPECT_EQ(lab.table.entry()->probes, old);
}

TEST(RelayRttMeasure, AtMostSixteenHttpProbesRunAtOnce) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  for (int i = 0; i < 20; ++i) lab.node(100 + i, {{"udp", "silent"}, {"ping_delay_ms", 150}});
  ASSERT_EQ(lab.max_probes_in_flight(), 0);
  auto probes = measure(lab);
  EXPECT_EQ(lab.max_probes_in_flight(), 16);
  EXPECT_GE(probes.size(), 16u);
}

TEST(RelayRttMeasure, EchoNoncesComeFromTheRandomSource) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) urls.push_back(lab.node(180 + i).ws_url);
  for (int round = 0; round < 4; ++round)
    ASSERT_EQ(
        wevi_test::run_to_completion(wevi_zivara::preflight::probe_multi_edge_udp_and_nat(urls, 140ms, *lab.preflight))
            .size(),
        3u);
  std::set<std::string> nonces, high_halves;
  for (int i = 0; i < 3; ++i) {
    lab.cloud.sync();
    for (const auto& e : lab.cloud.wait_relay_event("relay_echo", "127.0.0." + std::to_string(180 + i),
                                                    std::numeric_limits<std::size_t>::max(), 0ms)) {
      const std::string hex = e.value("nonce", "");  // big-endian hex of the 64-bit nonce
      nonces.insert(hex);
      high_halves.insert(hex.substr(0, 8));
    }
  }
  EXPECT_EQ(nonces.size(), 12u);
  // Nothing fixed in them: neither a constant nor the time since the probe began shows.
  EXPECT_GT(high_halves.size(), 1u);
}
