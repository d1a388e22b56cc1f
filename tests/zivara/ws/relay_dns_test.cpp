#include <gtest/gtest.h>

#include <string>

#include "zivara/rt/clock.hpp"
#include "zivara/ws/physical_dns.hpp"
#include "zivara/ws/relay.hpp"

using namespace wevi_zivara::ws;
using namespace std::chrono_literals;

TEST(RelayUrl, SessionAndRoleTable) {
  using R = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, R> cases[] = {
      {"wss://r.example/v1/relay/s1?role=HOST&token=t", R({"s1", "host"})},
      {"wss://r.example/v1/relay/s1?Role=Controller", R({"s1", "controller"})},
      {"wss://r.example/v1/relay/s1?role=admin", std::nullopt},
      {"wss://r.example/v1/relay/s1", std::nullopt},
      {"wss://r.example/v1/relay/s1?role=host&role=controller", R({"s1", "controller"})},
      {"wss://r.example/v1/relay/s1//?role=host", R({"s1", "host"})},
      {"wss://r.example/v1/relay/s1__media?role=host", R({"s1", "host"})},
      {"wss://r.example/v1/relay/s1__raw_+15?role=host", R({"s1", "host"})},
      {"wss://r.example/v1/relay/s1__raw_16?role=host", R({"s1__raw_16", "host"})},
      {"wss://r.example/v1/relay/s1__media_0007?role=host", R({"s1", "host"})},  // leading zeros are allowed
      {"wss://r.example/v1/relay/?role=host", std::nullopt},
      {"wss://r.example/v2/relay/s1?role=host", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(extract_relay_base_session_and_role(url), want) << url;
}

TEST(RelayMarks, DomainRelayUrlsOnlyAndFor600Seconds) {
  wevi_zivara::rt::ManualClock clock;
  const std::string url = "wss://Relay.Example.net:8443/v1/relay/m1?role=controller&token=x";
  EXPECT_FALSE(is_marked_public_wan_relay_target(url, clock));
  mark_public_wan_relay_target(url, clock);
  clock.advance(599s);
  EXPECT_TRUE(is_marked_public_wan_relay_target(url, clock));
  // Another session on the same relay (any letter case) is covered by the authority mark.
  EXPECT_TRUE(is_marked_public_wan_relay_target("wss://relay.example.NET:8443/v1/relay/other?role=host", clock));
  clock.advance(1s);
  EXPECT_FALSE(is_marked_public_wan_relay_target(url, clock));
  // IP literals and other paths are never marked.
  for (const char* u : {"wss://203.0.113.9/v1/relay/m1?role=host", "wss://relay.example.net/v1/signal"}) {
    mark_public_wan_relay_target(u, clock);
    EXPECT_FALSE(is_marked_public_wan_relay_target(u, clock)) << u;
  }
}

TEST(RelayMeters, SameMeterForTheSameKeyAndPruning) {
  wevi_zivara::rt::ManualClock clock;
  auto a = get_or_create_relay_byte_meter("p1", "host", clock);
  auto b = get_or_create_relay_byte_meter("  p1 ", "host", clock);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(lookup_relay_byte_meter("p1", "host").get(), a.get());
  EXPECT_EQ(lookup_relay_byte_meter("p1", "controller"), nullptr);
  remove_relay_byte_meter("p1", "host");
  EXPECT_EQ(lookup_relay_byte_meter("p1", "host"), nullptr);
  // 512 idle meters older than 30 s are pruned by the next creation.
  for (int i = 0; i < 512; ++i) get_or_create_relay_byte_meter("idle" + std::to_string(i), "host", clock);
  auto busy = get_or_create_relay_byte_meter("busy", "host", clock);
  busy->active_streams = 1;
  clock.advance(30s);
  get_or_create_relay_byte_meter("new", "host", clock);
  EXPECT_EQ(lookup_relay_byte_meter("idle0", "host"), nullptr);
  EXPECT_EQ(lookup_relay_byte_meter("idle511", "host"), nullptr);
  EXPECT_NE(lookup_relay_byte_meter("busy", "host"), nullptr);
  EXPECT_NE(lookup_relay_byte_meter("new", "host"), nullptr);
  remove_relay_byte_meter("busy", "host");
  remove_relay_byte_meter("new", "host");
}

namespace {
using Bytes = std::vector<std::uint8_t>;
// A reply to `id` with one question and the given answer records (type, data).
Bytes reply(std::uint16_t id, const std::vector<std::pair<std::uint16_t, Bytes>>& answers, std::size_t claimed = 0) {
  std::size_t n = claimed ? claimed : answers.size();
  Bytes m = {static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             0x81,
             0x80,
             0,
             1,
             0,
             static_cast<std::uint8_t>(n),
             0,
             0,
             0,
             0};
  Bytes q = {3, 'a', 'b', 'c', 0, 0, 1, 0, 1};
  m.insert(m.end(), q.begin(), q.end());
  for (const auto& [type, data] : answers) {
    Bytes rr = {0xC0, 12, 0, static_cast<std::uint8_t>(type),       0, 1, 0, 0,
                0,    60, 0, static_cast<std::uint8_t>(data.size())};
    m.insert(m.end(), rr.begin(), rr.end());
    m.insert(m.end(), data.begin(), data.end());
  }
  return m;
}
}  // namespace

TEST(PhysicalDns, QueryTable) {
  auto q = build_dns_a_query(" relay.example.com. ", 0xBEEF);
  ASSERT_TRUE(q);
  Bytes want = {0xBE, 0xEF, 0x01, 0x00, 0,   1,   0,   0,   0, 0,   0,   0,   5, 'r', 'e', 'l', 'a', 'y',
                7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0,   1,   0,   1};
  EXPECT_EQ(*q, want);
  for (std::string bad : {std::string(""), std::string("a..b"), std::string(64, 'x') + ".com",
                          std::string("203.0.113.77"), std::string("::1"), std::string("host:80")})
    EXPECT_FALSE(build_dns_a_query(bad, 1)) << bad;
}

TEST(PhysicalDns, ReplyTable) {
  const Bytes pub1 = {203, 0, 113, 7}, pub2 = {198, 51, 100, 9}, priv = {10, 0, 0, 1}, fake = {198, 18, 0, 7},
              shared = {100, 64, 0, 1};
  // Ten A records: at most the first eight are read; private, fake and
  // shared-space answers dropped; a repeated address listed once.
  std::vector<std::pair<std::uint16_t, Bytes>> ten = {{1, pub1},
                                                      {1, priv},
                                                      {1, fake},
                                                      {1, shared},
                                                      {1, pub1},
                                                      {5, Bytes{0xC0, 12}},
                                                      {1, Bytes{127, 0, 0, 1}},
                                                      {1, pub2},
                                                      {1, Bytes{192, 0, 2, 1}},
                                                      {1, Bytes{192, 0, 2, 2}}};
  auto r = parse_dns_a_reply(reply(7, ten), 7, 443);
  EXPECT_EQ(r, (Endpoints{asio::ip::tcp::endpoint(asio::ip::make_address("203.0.113.7"), 443),
                          asio::ip::tcp::endpoint(asio::ip::make_address("198.51.100.9"), 443)}));
  EXPECT_TRUE(parse_dns_a_reply(reply(8, ten), 7, 443).empty());                                         // other id
  EXPECT_TRUE(parse_dns_a_reply(Bytes{0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7, 443).empty());                // 11 bytes
  EXPECT_TRUE(parse_dns_a_reply(reply(7, {{5, Bytes{0xC0, 12}}, {5, Bytes{0xC0, 12}}}), 7, 1).empty());  // CNAMEs only
  // Cut in the middle of the third answer: the first two remain.
  auto cut = reply(7, {{1, pub1}, {1, pub2}, {1, Bytes{192, 0, 2, 3}}});
  cut.resize(cut.size() - 3);
  EXPECT_EQ(parse_dns_a_reply(cut, 7, 1).size(), 2u);
}
