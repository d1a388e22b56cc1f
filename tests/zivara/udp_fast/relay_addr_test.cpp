// Relay WebSocket URLs and UDP endpoint texts.
#include <gtest/gtest.h>

#include "zivara/udp_fast/relay_addr.hpp"

namespace uf = wevi_zivara::udp_fast;

TEST(RelayWsInfo, PortsSessionsAndTokens) {
  struct Case {
    const char* url;
    std::optional<uf::RelayWsInfo> want;
  } cases[] = {
      {"wss://relay.example/v1/relay/s1", uf::RelayWsInfo{"s1", 443, ""}},
      {"ws://relay.example/v1/relay/s1", uf::RelayWsInfo{"s1", 80, ""}},
      {"relay.example/v1/relay/s1", uf::RelayWsInfo{"s1", 17690, ""}},
      {"wss://relay.example:8443/v1/relay/s1", uf::RelayWsInfo{"s1", 8443, ""}},
      {"wss://[2001:db8::1]:9443/v1/relay/s1", uf::RelayWsInfo{"s1", 9443, ""}},
      {"ws://10.0.0.1:+81/v1/relay/s1", uf::RelayWsInfo{"s1", 81, ""}},
      {"  wss://r/v1/relay/ a/b ?token= x%20y+z &token=second", uf::RelayWsInfo{"a/b", 443, "x y z"}},
      {"wss://r/v1/relay/s?foo=1&token&%20token%20=no& token =yes", uf::RelayWsInfo{"s", 443, "yes"}},
      {"udp://10.0.0.1:5000/v1/relay/s", std::nullopt},
      {"wss://r/v1/relay/", std::nullopt},
      {"wss://r/v1/relay/   ", std::nullopt},
      {"wss://r/v2/relay/s", std::nullopt},
      {"wss://relay.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(uf::parse_relay_ws_info(c.url), c.want) << c.url;
}

TEST(RelayWsInfo, UdpEndpointTakesTheGivenPort) {
  struct Case {
    const char* text;
    std::uint16_t port;
    const char* want;  // "" for none
  } cases[] = {
      {"wss://192.0.2.10:443/v1/relay/x", 7000, "192.0.2.10:7000"},
      {"udp://192.0.2.10", 7000, "192.0.2.10:7000"},
      {" 192.0.2.10:1 ", 7000, "192.0.2.10:7000"},
      {"ws://[2001:db8::5]:80/", 7000, "[2001:db8::5]:7000"},
      {"[2001:db8::5]", 7000, "[2001:db8::5]:7000"},
      {"wss://localhost:443", 7000, "127.0.0.1:7000"},
      {"192.0.2.10", 0, ""},
      {"2001:db8::5", 7000, ""},  // unbracketed IPv6 is cut at its last ':'
      {"", 7000, ""},
  };
  for (const auto& c : cases) {
    auto got = uf::resolve_udp_endpoint_addr(c.text, c.port);
    std::string text;
    if (got) {
      text = got->address().is_v6() ? "[" + got->address().to_string() + "]" : got->address().to_string();
      text += ":" + std::to_string(got->port());
    }
    if (std::string(c.text).find("localhost") != std::string::npos && got && got->address().is_v6()) {
      EXPECT_EQ(text, "[::1]:7000") << c.text;  // either loopback, as the resolver orders them
      continue;
    }
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(RelayWsInfo, OnlyHostNamesNeedTheResolver) {
  struct Case {
    const char* text;
    bool lookup;
  } cases[] = {
      {"ws://192.0.2.10:80/", false},
      {"udp://192.0.2.10", false},
      {" 192.0.2.10:1 ", false},
      {"[2001:db8::5]:9", false},
      {"wss://relay.example", true},
      {"wss://localhost:443", true},
      {"relay.example:9000", true},
      {"", false},
      {"ws://:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(uf::endpoint_needs_lookup(c.text), c.lookup) << c.text;
}

TEST(RelayWsInfo, SocketAddressTexts) {
  EXPECT_EQ(uf::parse_socket_addr("10.0.0.1:00080")->port(), 80);
  EXPECT_TRUE(uf::parse_socket_addr("[::1]:5"));
  for (const char* bad : {"10.0.0.1", "10.0.0.1:", "10.0.0.1:+5", "10.0.0.1:70000", "::1:5", "[::1]", "host:5"}) {
    EXPECT_FALSE(uf::parse_socket_addr(bad)) << bad;
  }
}
