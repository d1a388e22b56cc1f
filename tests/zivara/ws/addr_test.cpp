#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zivara/ws/addr/base64.hpp"
#include "zivara/ws/addr/endpoint.hpp"
#include "zivara/ws/addr/interfaces.hpp"
#include "zivara/ws/addr/ip_class.hpp"

using namespace wevi_zivara::ws;

namespace {
IpBytes ip(const char* text) {
  auto r = parse_ip(text);
  EXPECT_TRUE(r) << text;
  return r.value_or(IpBytes(Ipv4Bytes{}));
}
Ipv4Bytes v4(const char* text) { return parse_ipv4(text).value(); }
}  // namespace

TEST(Base64, EncodeTable) {
  struct Case {
    std::string in, out, url;
  };
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"\xff\xfe\xfd", "//79", "__79"},
                        {"\xfb\xef\xbe", "++++", "----"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(base64_url_encode_unpadded(bytes), c.url) << c.in;
  }
}

TEST(Base64, LenientDecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"Zm9v", "foo"},
      {"Zm 9\nv", "foo"},
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Z", ""},
      {"Zm9*", std::nullopt},
      {"Zm9\vv", std::nullopt},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"=Z=g=", "f"},
      {"Zm9vYmFy\nZm9v YmFy", "foobarfoobar"},
      {"Zm9vYmFyZ", "foobar"},
      {"Zm9vYmF*Zm9v", std::nullopt},
      {"Zm9vYm\x80yZm9v", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.in;
    if (r) {
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.out) << c.in;
    }
  }
}

// Every length and every place of a line break or a stray '=' reads back the same bytes.
TEST(Base64, RoundTripsAroundSkippedCharacters) {
  std::vector<std::uint8_t> bytes;
  for (int len = 0; len < 40; ++len) {
    const auto text = base64_encode(std::span<const std::uint8_t>(bytes));
    EXPECT_EQ(base64_decode(text), bytes) << len;
    for (std::size_t at = 0; at <= text.size(); ++at)
      for (const char* extra : {"\n", "=", " \r\n"}) {
        auto broken = text;
        broken.insert(at, extra);
        EXPECT_EQ(base64_decode(broken), bytes) << len << " at " << at;
      }
    bytes.push_back(static_cast<std::uint8_t>(len * 53 + 7));
  }
}

TEST(ParseWsEndpoint, Table) {
  struct Case {
    const char* endpoint;
    const char* default_path;
    const char* dial;
    const char* host;
    const char* target;
  };
  const Case cases[] = {
      {"ws://10.0.0.5/wrp", "/", "10.0.0.5:80", "10.0.0.5", "/wrp"},
      {"wss://relay.example.net:8443/v1/relay/abc?role=host", "/", "relay.example.net:8443", "relay.example.net:8443",
       "/v1/relay/abc?role=host"},
      {"wss://[2001:db8::1]/x", "/", "[2001:db8::1]:443", "[2001:db8::1]", "/x"},
      {"wss://[2001:db8::1]:9443", "/", "[2001:db8::1]:9443", "[2001:db8::1]:9443", "/"},
      {"wss://relay.example.net", "/v1/signal", "relay.example.net:443", "relay.example.net", "/v1/signal"},
      {"  192.0.2.7:17580 \t", "/wrp", "192.0.2.7:17580", "192.0.2.7:17580", "/wrp"},
      {"WS://host.example", "/", "WS://host.example", "WS://host.example", "/"},
      {"udp://192.0.2.7:17580", "/wrp", "192.0.2.7:17580", "192.0.2.7:17580", "/wrp"},
      {"ws://", "/", ":80", "", "/"},
      {"\xC2\xA0ws://h/p\xE3\x80\x80", "/", "h:80", "h", "/p"},
  };
  for (const auto& c : cases) {
    auto p = parse_ws_endpoint(c.endpoint, c.default_path);
    EXPECT_EQ(p.dial_addr, c.dial) << c.endpoint;
    EXPECT_EQ(p.host_value, c.host) << c.endpoint;
    EXPECT_EQ(p.request_target, c.target) << c.endpoint;
  }
}

TEST(StripPortForSni, Table) {
  const std::pair<const char*, const char*> cases[] = {{"example.com:443", "example.com"},
                                                       {"example.com", "example.com"},
                                                       {"[::1]:443", "::1"},
                                                       {"::1", "::1"},
                                                       {"[::1", "::1"}};
  for (auto [in, out] : cases) EXPECT_EQ(strip_port_for_sni(in), out) << in;
}

TEST(IsDomainHostname, Table) {
  const std::pair<const char*, bool> cases[] = {{"relay.example.com.", true},
                                                {"LOCALHOST", false},
                                                {"app.localhost", false},
                                                {"[::1]", false},
                                                {"10.0.0.1", false},
                                                {"", false},
                                                {"203.0.113.9:80", true},
                                                {" example.com ", true},
                                                {"...", false}};
  for (auto [in, out] : cases) EXPECT_EQ(is_domain_hostname(in), out) << in;
}

TEST(IpClasses, Table) {
  struct Case {
    const char* addr;
    bool private_lan;
    bool non_global;
  };
  const Case cases[] = {
      {"100.64.1.1", false, true},
      {"169.254.3.4", true, true},
      {"127.0.0.1", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.1", false, false},
      {"198.19.0.1", false, false},
      {"0.1.2.3", false, true},
      {"255.255.255.255", false, true},
      {"224.0.0.1", false, true},
      {"fd12::1", true, true},
      {"fe80::1", true, true},
      {"::1", true, true},
      {"::ffff:10.0.0.1", false, true},
      {"::ffff:203.0.113.7", false, false},
      {"::5", false, true},
      {"ff02::1", false, true},
      {"2001:db8::1", false, false},
      {"8.8.8.8", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_lan_ip(ip(c.addr)), c.private_lan) << c.addr;
    EXPECT_EQ(is_non_global_relay_ip(ip(c.addr)), c.non_global) << c.addr;
  }
}

TEST(ParseIpSocketAddr, Table) {
  const struct {
    const char* in;
    std::optional<std::uint16_t> port;  // none: refused
    bool v6 = false;
  } cases[] = {
      {"192.168.1.7:17582", 17582},      {"10.0.0.5:0", 0},
      {"1.2.3.4:65535", 65535},          {"[2001:db8::1]:80", 80, true},
      {"[::1]:00080", 80, true},         {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:", std::nullopt},        {"1.2.3.4:+80", std::nullopt},
      {"1.2.3.4", std::nullopt},         {"host.example:80", std::nullopt},
      {"01.2.3.4:80", std::nullopt},     {"2001:db8::1:80", std::nullopt},
      {"[2001:db8::1]80", std::nullopt}, {" 1.2.3.4:80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_ip_socket_addr(c.in);
    ASSERT_EQ(got.has_value(), c.port.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->port, *c.port) << c.in;
    EXPECT_EQ(std::holds_alternative<Ipv6Bytes>(got->ip), c.v6) << c.in;
  }
}

TEST(IsPublicUnicastIpv4, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"198.19.0.1", false}, {"0.0.0.0", false},    {"0.1.2.3", true},     {"240.0.0.1", true},
      {"100.64.0.1", false}, {"100.128.0.1", true}, {"203.0.113.9", true}, {"255.255.255.255", false},
      {"239.1.1.1", false},  {"192.168.0.1", false}};
  for (auto [in, out] : cases) EXPECT_EQ(is_public_unicast_ipv4(v4(in)), out) << in;
}

TEST(IsUsableDirectIpv6, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"2001:db8::1", false}, {"2001:0:1::1", false}, {"2002::1", false},      {"fc00::1", false},
      {"fd12::1", true},      {"2400:cb00::1", true}, {"fdfe:dcba::1", false}, {"::ffff:1.2.3.4", false}};
  for (auto [in, out] : cases) EXPECT_EQ(is_usable_direct_ipv6(parse_ipv6(in).value()), out) << in;
}

TEST(Ipv6PrefixCache, OwnSlash64IsLanAndRefreshesEvery20Seconds) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int scans = 0;
  std::vector<std::string> addrs = {"192.168.1.5:0", "[2400:cb00:1:2::5]:0", "[fe80::1]:0", "[2400:cb00:1:2::6]:0"};
  Ipv6PrefixCache cache(
      [&](std::uint16_t port) {
        EXPECT_EQ(port, 0);
        ++scans;
        return addrs;
      },
      [&] { return t; });
  auto p = cache.prefixes();
  ASSERT_EQ(p.size(), 1u);  // fe80 is not usable; the two /64 twins collapse
  EXPECT_EQ(p[0], 0x2400cb0000010002ull);
  t += std::chrono::seconds(19);
  addrs = {};
  EXPECT_EQ(cache.prefixes().size(), 1u);
  EXPECT_EQ(scans, 1);
  t += std::chrono::seconds(1);
  EXPECT_TRUE(cache.prefixes().empty());
  EXPECT_EQ(scans, 2);
}

TEST(BindChoice, DiagnosticForm) {
  EXPECT_EQ(format_bind_choice({v4("192.168.1.5"), 3}), "(192.168.1.5, Some(3))");
  EXPECT_EQ(format_bind_choice({v4("10.0.0.2"), std::nullopt}), "(10.0.0.2, None)");
}
