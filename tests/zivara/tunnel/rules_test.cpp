// Target rules, bind addresses, callback addresses and error codes: pure
// functions driven by tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zivara/tunnel/client_tunnels.hpp"
#include "zivara/tunnel/error_code.hpp"
#include "zivara/tunnel/oauth_bridge.hpp"
#include "zivara/tunnel/target_rules.hpp"

namespace {

using namespace wevi_zivara::tunnel;

template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("<accepted>") : r.error();
}

struct RuleCase {
  const char* ip;
  const char* scope;
  const char* refusal;  // nullptr: allowed
};

TEST(TunnelTargetRules, TableOfAddressesAndScopes) {
  const RuleCase cases[] = {
      {"127.0.0.1", "routable", nullptr},
      {"10.1.2.3", "routable", nullptr},
      {"::1", "routable", nullptr},
      {"127.0.0.1", " routable\t", nullptr},
      {"127.0.0.1", "", "TCP port forwarding is disabled by host policy"},
      {"127.0.0.1", "Routable", "TCP port forwarding is disabled by host policy"},
      {"127.0.0.1", "disabled", "TCP port forwarding is disabled by host policy"},
      {"0.0.0.0", "disabled", "TCP port forwarding is disabled by host policy"},
      {"169.254.169.254", "routable",
       "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
      {"100.100.100.200", "routable", "Alibaba Cloud metadata SSRF target 100.100.100.200 is blocked"},
      {"100.100.100.201", "routable", nullptr},
      {"100.64.0.1", "routable", nullptr},
      {"240.0.0.1", "routable", nullptr},
      {"192.0.0.8", "routable", "IETF / Oracle Cloud metadata SSRF target 192.0.0.8 (192.0.0.0/24) is blocked"},
      {"192.0.1.1", "routable", nullptr},
      {"192.0.2.1", "routable", "documentation / benchmarking bogon 192.0.2.1 is blocked"},
      {"198.19.255.255", "routable", "documentation / benchmarking bogon 198.19.255.255 is blocked"},
      {"198.20.0.0", "routable", nullptr},
      {"198.51.100.7", "routable", "documentation / benchmarking bogon 198.51.100.7 is blocked"},
      {"203.0.113.9", "routable", "documentation / benchmarking bogon 203.0.113.9 is blocked"},
      {"0.1.2.3", "routable", "unspecified address 0.1.2.3 is blocked"},
      {"255.255.255.255", "routable", "broadcast address 255.255.255.255 is blocked"},
      {"224.0.0.1", "routable", "multicast address 224.0.0.1 is blocked"},
      {"239.255.255.255", "routable", "multicast address 239.255.255.255 is blocked"},
      {"127.8.9.10", "loopback_only", nullptr},
      {"10.1.2.3", "loopback_only", "host tcp_tunnel_scope=loopback_only blocks non-loopback target 10.1.2.3"},
      {"0.0.0.0", "loopback_only", "unspecified address 0.0.0.0 is blocked"},
      {"::ffff:127.0.0.1", "loopback_only", nullptr},
      {"::1", "loopback_only", nullptr},
      {"64:ff9b::7f00:1", "loopback_only",
       "host tcp_tunnel_scope=loopback_only blocks non-loopback target 64:ff9b::7f00:1"},
      {"::ffff:0.0.0.0", "routable", "unspecified address 0.0.0.0 is blocked"},
      {"::ffff:169.254.169.254", "routable",
       "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
      {"64:ff9b::a9fe:a9fe", "routable",
       "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
      {"2002:a9fe:a9fe::", "routable",
       "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
      {"::ffff:0:a9fe:a9fe", "routable",
       "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
      {"64:ff9b:1::a9fe:a9fe", "routable",
       "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
      {"::2", "routable", "unspecified address 0.0.0.2 is blocked"},
      {"::3", "routable", "unspecified address 0.0.0.3 is blocked"},
      {"::a9fe:a9fe", "routable",
       "link-local / cloud metadata SSRF target 169.254.169.254 (169.254.0.0/16) is blocked"},
      {"::", "routable", "unspecified IPv6 address :: is blocked"},
      {"fe80::1", "routable", "link-local IPv6 SSRF target fe80::1 (fe80::/10) is blocked"},
      {"febf::1", "routable", "link-local IPv6 SSRF target febf::1 (fe80::/10) is blocked"},
      {"fec0::1", "routable", nullptr},
      {"ff02::1", "routable", "multicast IPv6 address ff02::1 is blocked"},
      {"2001:db8::5", "routable", "documentation IPv6 bogon 2001:db8::5 (2001:db8::/32) is blocked"},
      {"fd00:ec2::254", "routable", "AWS IPv6 metadata SSRF target fd00:ec2::254 is blocked"},
      {"fd00:ec2::253", "routable", nullptr},
      {"2606:4700::1111", "routable", nullptr},
      {"2606:4700::1111", "loopback_only",
       "host tcp_tunnel_scope=loopback_only blocks non-loopback target 2606:4700::1111"},
      {"::ffff:10.0.0.1", "loopback_only", "host tcp_tunnel_scope=loopback_only blocks non-loopback target 10.0.0.1"},
  };
  for (const auto& c : cases) {
    const auto ip = wevi_zivara::ws::parse_ip(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    const auto got = validate_tcp_tunnel_target_ip(*ip, c.scope);
    if (c.refusal) {
      EXPECT_EQ(got.value_or("<allowed>"), c.refusal) << c.ip << " under '" << c.scope << "'";
    } else {
      EXPECT_FALSE(got) << c.ip << " under '" << c.scope << "': " << got.value_or("");
    }
  }
}

TEST(TunnelTargetRules, EmbeddedIpv4Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"64:ff9b::1.2.3.4", "1.2.3.4"},
      {"::ffff:0:1.2.3.4", "1.2.3.4"},
      {"64:ff9b:1:2::1.2.3.4", "1.2.3.4"},
      {"2002:102:304::", "1.2.3.4"},
      {"::1.2.3.4", "1.2.3.4"},
      {"::", nullptr},
      {"::1", nullptr},
      {"2606:4700::1", nullptr},
  };
  for (const auto& [text, want] : cases) {
    const auto got = extract_embedded_ipv4_from_ipv6(*wevi_zivara::ws::parse_ipv6(text));
    if (want)
      EXPECT_EQ(got ? ip_text(*got) : "<none>", want) << text;
    else
      EXPECT_FALSE(got) << text;
  }
}

TEST(TunnelBindAddress, OnlyLoopbackAccepted) {
  const std::pair<const char*, const char*> ok[] = {
      {"", "127.0.0.1"}, {"  ", "127.0.0.1"},        {"LocalHost", "127.0.0.1"},        {"[::1]", "::1"},
      {"::1", "::1"},    {"127.1.2.3", "127.1.2.3"}, {"::ffff:127.0.0.5", "127.0.0.5"}, {" [ ::1 ] ", "::1"},
  };
  for (const auto& [in, want] : ok) {
    const auto got = parse_loopback_forward_bind_ip(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(got->to_string(), want) << in;
    EXPECT_EQ(got->is_v4(), std::string_view(want).find(':') == std::string_view::npos) << in;
  }
  for (const char* bad : {"0.0.0.0", "192.168.1.2", "::", "[::1", "127.0.0.1:80", "::ffff:10.0.0.1", "host"})
    EXPECT_EQ(error_of(parse_loopback_forward_bind_ip(bad)),
              "INVALID_ARGUMENT: local port forward bind_ip must be a loopback address (127.0.0.1 or ::1)")
        << bad;
}

TEST(TunnelCallbackUrl, ParsesPortAndPathAndRefusesTheRest) {
  struct Case {
    const char* url;
    std::uint16_t port;
    const char* path;
    const char* error;
  };
  const char* kPrefix = "callback URL must start with http://localhost:<port> or http://127.0.0.1:<port>";
  const char* kPort = "invalid loopback port in callback URL";
  const char* kInjected = "INVALID_ARGUMENT: callback URL must not contain spaces or control characters";
  const Case cases[] = {
      {"http://127.0.0.1:8080", 8080, "/", nullptr},
      {"  http://localhost:5000/cb?code=x&state=y \n", 5000, "/cb?code=x&state=y", nullptr},
      {"http://localhost:+4000/a", 4000, "/a", nullptr},
      {"http://localhost:65535", 65535, "/", nullptr},
      {"HTTP://localhost:5000/", 0, nullptr, kPrefix},
      {"https://localhost:5000/", 0, nullptr, kPrefix},
      {"http://[::1]:5000/", 0, nullptr, kPrefix},
      {"http://localhost:80/", 0, nullptr, "privileged loopback port (< 1024) is forbidden"},
      {"http://localhost:/x", 0, nullptr, kPort},
      {"http://localhost:70000/", 0, nullptr, kPort},
      {"http://localhost:12a4/", 0, nullptr, kPort},
      {"http://localhost:5000/cb HTTP/1.1\r\nX-Evil: 1", 0, nullptr, kInjected},
      {"http://localhost:5000/cb\r\n\r\nGET /admin", 0, nullptr, kInjected},
      {"http://localhost:5000/a b", 0, nullptr, kInjected},
      {"http://localhost:5000/a\tb", 0, nullptr, kInjected},
  };
  for (const auto& c : cases) {
    const auto got = parse_callback_url(c.url);
    if (c.error) {
      EXPECT_EQ(error_of(got), c.error) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      EXPECT_EQ(got->port, c.port);
      EXPECT_EQ(got->path, c.path);
    }
  }
  EXPECT_EQ(callback_request_text({5000, "/cb?code=x"}),
            "GET /cb?code=x HTTP/1.1\r\nHost: localhost:5000\r\nConnection: close\r\n"
            "User-Agent: WeviZivara-OAuthBridge/1.0\r\n\r\n");
  EXPECT_EQ(kCallbackSentAnswer.size(), 97u);
}

TEST(TunnelCallbackAnswer, ValidUtf8UpToTheLimitAndTheFixedAnswerForNothing) {
  // A listener's answer cut at the limit in the middle of a character: the part left is replaced.
  std::string cut(kCallbackAnswerLimit - 1, 'a');
  cut += "\xE4\xB8\x96";
  struct Case {
    std::string sent, handed;
  };
  const Case cases[] = {
      {"", std::string(kCallbackSentAnswer)},
      {"HTTP/1.1 200 OK\r\n\r\n\xE4\xB8\x96\xE7\x95\x8C", "HTTP/1.1 200 OK\r\n\r\n\xE4\xB8\x96\xE7\x95\x8C"},
      {"ok \xFF\xC3", "ok \xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string(kCallbackAnswerLimit + 7, 'b'), std::string(kCallbackAnswerLimit, 'b')},
      {cut, std::string(kCallbackAnswerLimit - 1, 'a') + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_answer_text(c.sent), c.handed) << c.sent.substr(0, 40);
}

TEST(TunnelErrorCode, LeadingCodeOrDefault) {
  const std::tuple<const char*, const char*> cases[] = {
      {"PERM_MCP_SCOPE: agent may not", "PERM_MCP_SCOPE"},
      {"  AB1_X : text", "AB1_X"},
      {"AB: too short", "DEFAULT"},
      {"lower: text", "DEFAULT"},
      {"NO COLON", "DEFAULT"},
      {"BAD-CODE: x", "DEFAULT"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extract_error_code_or_default(text, "DEFAULT"), want) << text;
}

TEST(TunnelForwardInfo, JsonKeysFollowOptionalFields) {
  LocalPortForwardInfo info;
  EXPECT_EQ(to_json(info).size(), 12u);
  EXPECT_FALSE(to_json(info).contains("label"));
  info.label = "db";
  info.expires_at_ms = 61'000;
  const auto j = to_json(info);
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(j["label"], "db");
  EXPECT_EQ(j["expires_at_ms"], 61'000);
}

}  // namespace
