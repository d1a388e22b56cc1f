// One relay's HTTP round trip: the address it is probed at, the ping with its
// health fallback, and what counts as no answer.
#include <gtest/gtest.h>

#include "relay_lab.hpp"
#include "zivara/cloud/relay/relay_rtt_probe.hpp"

namespace cloud = wevi_zivara::cloud;
using namespace std::chrono_literals;

TEST(RelayHttpProbe, HttpBaseOfARelayUrl) {
  struct Case {
    const char* ws_url;
    const char* base;
  } cases[] = {
      {"wss://192.0.2.10:8443/", "https://192.0.2.10:8443"},
      {"  ws://192.0.2.11//  ", "http://192.0.2.11"},
      {"192.0.2.12:7000", "http://192.0.2.12:7000"},
      {"WSS://192.0.2.13", "http://WSS://192.0.2.13"},  // the scheme test is case-sensitive
      {"https://192.0.2.14", "http://https://192.0.2.14"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::relay_http_base(c.ws_url), c.base) << c.ws_url;
}

TEST(RelayHttpProbe, PingHealthFallbackAndFailures) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  struct Case {
    const char* name;
    nlohmann::json knobs;
    bool answered;
    bool asks_health;
  } cases[] = {
      {"ping answered", {}, true, false},
      {"ping 404, health 200", {{"ping_status", 404}}, true, true},
      {"ping 404, health 500", {{"ping_status", 404}, {"healthz_status", 500}}, false, true},
      {"ping 500", {{"ping_status", 500}}, false, false},
      {"ping later than 450 ms", {{"ping_delay_ms", 900}}, false, false},
  };
  int last = 30;
  for (const auto& c : cases) {
    auto n = lab.node(++last, c.knobs);
    ASSERT_NE(n.port, 0) << c.name;
    auto rtt =
        wevi_test::run_to_completion(cloud::measure_relay_rtt_ms(n.ws_url, cloud::direct_http_client(), lab.clock));
    EXPECT_EQ(rtt.has_value(), c.answered) << c.name;
    EXPECT_EQ(lab.requests_to("/v1/diag/ping", n), 1u) << c.name;
    EXPECT_EQ(lab.requests_to("/healthz", n), c.asks_health ? 1u : 0u) << c.name;
  }
}

TEST(RelayHttpProbe, PingCarriesTheWallClockAndFallbackTimesOnlyTheHealthRequest) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.clock.advance(-std::chrono::hours(24 * 365));  // a wall clock a year behind
  auto n = lab.node(41, {{"ping_status", 404}, {"ping_delay_ms", 300}});
  auto rtt = wevi_test::run_to_completion(
      cloud::measure_relay_rtt_ms(n.ws_url + "//", cloud::direct_http_client(), lab.clock));
  ASSERT_TRUE(rtt.has_value());
  EXPECT_LT(*rtt, 300u);  // the 300 ms the ping took are not counted
  auto pings = lab.cloud.requests_for("/v1/diag/ping");
  ASSERT_EQ(pings.size(), 1u);
  const std::string query = pings[0].value("query", "");
  ASSERT_TRUE(query.starts_with("ts=")) << query;
  const auto ts = std::stoull(query.substr(3));
  const auto want = lab.clock.unix_millis();
  EXPECT_LE(ts, want);
  EXPECT_GT(ts + 60'000, want);
}
