// Which relay URLs of a `relay_open` a host may dial: the URL's shape, the
// internal-target test with its trusted self-hosted exception, the
// loopback-cloud rule, and the official relay certificates (in the message
// and in the cache).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "relay_cert_signer.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::cloud {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBase = "https://cloud.example.net";

TEST(RelayAuthority, IsTheLowerCaseTextBetweenSchemeAndPath) {
  const struct {
    std::string_view url, want;
  } cases[] = {
      {"wss://Relay.Example.NET:443/v1/relay/s1", "relay.example.net:443"},
      {"  ws://relay.example.net/v1/relay/s1?role=host \n", "relay.example.net"},
      {"https://cloud.example.net/", "cloud.example.net"},
      {"http://cloud.example.net?x=/y", "cloud.example.net"},
      {"WSS://relay.example.net/v1", "wss:"},  // an upper-case scheme is not a scheme
      {"relay.example.net:7000/v1/relay/x", "relay.example.net:7000"},
      {"wss://User@Relay.example.net:8443/v1", "user@relay.example.net:8443"},
      {"wss://[2001:DB8::1]:443/v1", "[2001:db8::1]:443"},
      {"wss:// relay.example.net /v1", "relay.example.net"},
      {"wss://", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_ws_authority(c.url), c.want) << c.url;
}

TEST(LoopbackCloud, IsAPlainSubstringTest) {
  EXPECT_TRUE(is_loopback_cloud_base("http://127.0.0.1:8080"));
  EXPECT_TRUE(is_loopback_cloud_base("http://localhost"));
  EXPECT_TRUE(is_loopback_cloud_base("http://[::1]:9"));
  EXPECT_TRUE(is_loopback_cloud_base("https://cloud.example/?via=localhost")) << "anywhere in the text";
  EXPECT_FALSE(is_loopback_cloud_base("http://127.0.0.2:8080"));
  EXPECT_FALSE(is_loopback_cloud_base("http://LOCALHOST"));
  EXPECT_FALSE(is_loopback_cloud_base("http://[0:0:0:0:0:0:0:1]"));
}

TEST(InternalTarget, RangesNamesAndTheTrustedSelfHostedException) {
  TrustedSelfHostedAuthorities trusted;
  for (auto url : {"ws://192.168.1.20:7000/v1/relay/x", "ws://[FD00::5]:7000", "ws://[::ffff:10.1.2.3]:7000/",
                   "ws://100.64.0.9:7000", "ws://127.0.0.1:7000", "ws://[fe80::1]:7000"})
    trusted.add_url(url);
  const struct {
    std::string_view url;
    bool allow_trusted, want;
  } cases[] = {
      {"wss://relay.example.net/v1/relay/x", false, false},
      {"wss://203.0.114.1/v1/relay/x", false, false},
      {"ws://10.0.0.5:9000/v1/relay/x", false, true},
      {"ws://127.0.0.1:9000/v1/relay/x", false, true},
      {"ws://0.1.2.3/", false, true},
      {"ws://169.254.1.1/", false, true},
      {"ws://224.0.0.1/", false, true},
      {"ws://255.255.255.255/", false, true},
      {"ws://192.0.2.7/", false, true},
      {"ws://198.51.100.7/", false, true},
      {"ws://203.0.113.7/", false, true},
      {"ws://198.19.0.1/", false, true},
      {"ws://100.64.0.1/", false, true},
      {"ws://172.31.0.1/", false, true},
      {"ws://172.32.0.1/", false, false},
      {"ws://240.0.0.1/", false, false},
      {"ws://192.0.0.1/", false, false},
      {"ws://LOCALHOST./v1/relay/x", false, true},
      {"ws://printer.local:80/", false, true},
      {"ws://db.internal/", false, true},
      {"ws://a.b.localhost/", false, true},
      {"ws://0.0.0.0/", false, true},
      {"ws:///v1/relay/x", false, true},
      {"ws://:80/", false, true},
      {"ws://[::1]:80/", false, true},
      {"ws://[::]:80/", false, true},
      {"ws://[::5]:80/", false, true},  // IPv4-compatible
      {"ws://[::ffff:8.8.8.8]:80/", false, false},
      {"ws://[::ffff:10.1.2.3]:80/", false, true},
      {"ws://[fe80::1]:80/", false, true},
      {"ws://[ff02::1]:80/", false, true},
      {"ws://[fd12::1]:80/", false, true},
      {"ws://[2001:db8::1]:80/", false, false},
      {"ws://[2001:db8::1/", false, false},  // no "]": the host runs to the end
      {"ws://relay.example.net.:80/", false, false},
      // Numeric forms the resolver would dial, judged by the address they name.
      {"ws://127.1:9000/v1/relay/x", false, true},
      {"ws://2130706433/v1/relay/x", false, true},
      {"ws://0x7f000001/v1/relay/x", false, true},
      {"ws://10.0.0.05/", false, true},  // octal, as inet_aton reads it
      {"ws://8.8.8.010/", false, false},
      {"ws://[fe80::1%lo]:80/", false, true},
      // The trusted exception: only private ranges, only with the flag, only for the same authority.
      {"ws://192.168.1.20:7000/v1/relay/x", false, true},
      {"ws://192.168.1.20:7000/v1/relay/x", true, false},
      {"ws://192.168.1.20:7001/v1/relay/x", true, true},
      {"ws://[fd00::5]:7000/v1/relay/x", true, false},
      {"ws://[::ffff:10.1.2.3]:7000/v1/relay/x", true, false},
      {"ws://100.64.0.9:7000/", true, false},
      {"ws://127.0.0.1:7000/v1/relay/x", true, true},  // loopback is never lifted
      {"ws://[fe80::1]:7000/", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_ssrf_internal_ws_target(c.url, c.allow_trusted, trusted), c.want)
        << c.url << (c.allow_trusted ? " (trusted allowed)" : "");
}

TEST(InternalTarget, APoisonedTrustedSetTrustsNothing) {
  TrustedSelfHostedAuthorities trusted;
  trusted.add_url("ws://192.168.1.20:7000");
  ASSERT_FALSE(is_ssrf_internal_ws_target("ws://192.168.1.20:7000/v1/relay/x", true, trusted));
  (void)trusted.guarded().with([](auto&) { throw std::runtime_error("writer failed half-way"); });
  EXPECT_TRUE(is_ssrf_internal_ws_target("ws://192.168.1.20:7000/v1/relay/x", true, trusted));
  trusted.add_url("ws://192.168.1.21:7000");
  EXPECT_FALSE(trusted.contains_url("ws://192.168.1.21:7000"));
}

class RelayOpenAdmission : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(authority.ready() && intruder.ready()) << "no Ed25519 key could be made"; }

  RelayAdmissionStores stores() { return {&cache, &trusted, pin.pin(), &clock}; }
  bool allowed(std::string_view url, bool self_hosted = false, const std::optional<OfficialRelayNodeCert>& cert = {},
               bool loopback = false, std::string_view base = kBase) {
    return is_relay_open_target_allowed(base, url, self_hosted, cert, loopback, stores());
  }
  OfficialRelayNodeCert cert(std::string url) const { return authority.cert(std::move(url), clock.unix_millis()); }
  // The cloud's listing as a controller or the agent stored it.
  void list(std::string_view base, std::vector<OfficialRelayNodeCert> certs) {
    cache_official_relay_certs(base, authority.pubkey_hex(), std::move(certs), cache, pin.pin(), clock);
  }

  test::RelayAuthority authority, intruder;
  rt::ManualClock clock;
  OfficialRelayCertCache cache;
  TrustedSelfHostedAuthorities trusted;
  test::FakePin pin;
};

TEST_F(RelayOpenAdmission, OnlyRelayPathsOfWebSocketUrls) {
  const struct {
    std::string_view url;
    bool want;
  } cases[] = {
      {"wss://relay.example.net/v1/relay/s1", true},
      {"  ws://relay.example.net:8080/v1/relay/s1?role=host  ", true},
      {"wss://relay.example.net/v1/relay/", true},
      {"WSS://relay.example.net/v1/relay/s1", false},
      {"https://relay.example.net/v1/relay/s1", false},
      {"relay.example.net/v1/relay/s1", false},
      {"wss://relay.example.net", false},
      {"wss://relay.example.net?x=/v1/relay/s1", true},  // the path starts at the first "/"
      {"wss://relay.example.net/v1/relay", false},
      {"wss://relay.example.net/v1/relayx/s1", false},
      {"wss://relay.example.net/v1/signal?next=/v1/relay/s1", false},
      {"wss://relay.example.net/V1/relay/s1", false},
      {"wss:///v1/relay/s1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(c.url), c.want) << c.url;
    EXPECT_EQ(allowed(c.url, false, {}, true), c.want) << c.url << " under a loopback cloud";
  }
}

TEST_F(RelayOpenAdmission, InternalTargetsAreRefusedUnlessTheCloudIsOnThisMachine) {
  trusted.add_url("ws://192.168.1.20:7000");
  const struct {
    std::string_view url;
    bool self_hosted, loopback, want;
  } cases[] = {
      {"ws://10.0.0.5:9000/v1/relay/s1", false, false, false},
      {"ws://127.0.0.1:9000/v1/relay/s1", false, false, false},
      {"ws://127.1:9000/v1/relay/s1", false, false, false},
      {"ws://[::1]:9000/v1/relay/s1", false, false, false},
      {"ws://printer.local/v1/relay/s1", false, false, false},
      {"ws://10.0.0.5:9000/v1/relay/s1", false, true, true},
      {"ws://127.0.0.1:9000/v1/relay/s1", false, true, true},
      // Self-hosted: admitted exactly when not internal, the user's own relays excepted.
      {"ws://192.168.1.20:7000/v1/relay/x", true, false, true},
      {"ws://192.168.1.21:7000/v1/relay/x", true, false, false},
      {"ws://192.168.1.20:7000/v1/relay/x", false, false, false},  // trusted only as self-hosted
      {"ws://127.0.0.1:7000/v1/relay/x", true, false, false},
      {"ws://127.0.0.1:7000/v1/relay/x", true, true, true},
      {"wss://relay.example.net/v1/relay/x", true, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowed(c.url, c.self_hosted, {}, c.loopback), c.want)
        << c.url << (c.self_hosted ? " self-hosted" : "") << (c.loopback ? " loopback cloud" : "");
}

TEST_F(RelayOpenAdmission, ACertificateMustNameTheRelayAndVerify) {
  list(kBase, {cert("wss://relay.example.net")});
  const auto now = clock.unix_millis();
  OfficialRelayNodeCert other_port = cert("wss://relay.example.net:443");
  OfficialRelayNodeCert bad_sig = test::tampered(cert("wss://relay.example.net"));
  OfficialRelayNodeCert expired = authority.cert("wss://relay.example.net", now - 3'600'000, 1'000);
  OfficialRelayNodeCert not_yet =
      authority.sign({"n", "R", "eu", "wss://relay.example.net", "", now + 60'000, now + 120'000, ""});
  OfficialRelayNodeCert forged = intruder.cert("wss://relay.example.net", now);
  const struct {
    std::string_view name;
    const OfficialRelayNodeCert* cert;
    std::string_view url;
    bool want;
  } cases[] = {
      {"valid", nullptr, "wss://Relay.Example.net/v1/relay/s1?role=host", true},
      {"explicit port 443", &other_port, "wss://relay.example.net/v1/relay/s1", false},
      {"another relay", nullptr, "wss://relay2.example.net/v1/relay/s1", false},
      {"bad signature", &bad_sig, "wss://relay.example.net/v1/relay/s1", false},
      {"expired", &expired, "wss://relay.example.net/v1/relay/s1", false},
      {"not yet valid", &not_yet, "wss://relay.example.net/v1/relay/s1", false},
      {"signed by another key", &forged, "wss://relay.example.net/v1/relay/s1", false},
  };
  const OfficialRelayNodeCert good = cert("wss://relay.example.net");
  for (const auto& c : cases) {
    const OfficialRelayNodeCert& x = c.cert ? *c.cert : good;
    EXPECT_EQ(allowed(c.url, false, x), c.want) << c.name;
    EXPECT_EQ(allowed(c.url, false, x, true), c.want) << c.name << " under a loopback cloud";
  }
}

TEST_F(RelayOpenAdmission, ACertificateIsCheckedAgainstTheTrustedKeyWhateverTheCacheHolds) {
  const std::string url = "wss://relay.example.net/v1/relay/s1";
  const auto forged = intruder.cert("wss://relay.example.net", clock.unix_millis());
  const auto good = cert("wss://relay.example.net");

  // Nothing known at all: the certificate cannot be checked and is taken as it is.
  EXPECT_TRUE(allowed(url, false, forged));

  // A pinned key with nothing cached, then with a cache filled for another base.
  pin.held = authority.pubkey_hex();
  EXPECT_FALSE(allowed(url, false, forged));
  EXPECT_TRUE(allowed(url, false, good));
  list("https://other-cloud.example", {cert("wss://relay.example.net")});
  EXPECT_FALSE(allowed(url, false, forged));

  // Only the cache knows the key (the pin lost it): still checked, even for another base.
  pin.held.reset();
  ASSERT_EQ(cache.any_key(), authority.pubkey_hex());
  EXPECT_FALSE(allowed(url, false, forged));
  EXPECT_TRUE(allowed(url, false, good));

  // A poisoned cache with nothing pinned leaves no key: taken unchecked, as with nothing known.
  (void)cache.guarded().with([](auto&) { throw std::runtime_error("writer failed half-way"); });
  EXPECT_TRUE(allowed(url, false, forged));
  pin.held = authority.pubkey_hex();
  EXPECT_FALSE(allowed(url, false, forged));
}

TEST_F(RelayOpenAdmission, WithoutACertificateAFreshListNamesTheRelaysAllowed) {
  const std::string listed = "wss://relay.example.net/v1/relay/s1";
  const std::string unlisted = "wss://unlisted.example.net/v1/relay/s1";
  const std::string base_host = "wss://cloud.example.net/v1/relay/s1";

  EXPECT_TRUE(allowed(unlisted)) << "nothing cached: any public relay";
  list(kBase, {cert("wss://relay.example.net"), cert("wss://relay3.example.net:8443")});
  EXPECT_TRUE(allowed(listed));
  EXPECT_TRUE(allowed("wss://relay3.example.net:8443/v1/relay/s1"));
  EXPECT_FALSE(allowed("wss://relay3.example.net/v1/relay/s1"));
  EXPECT_FALSE(allowed(unlisted));
  EXPECT_TRUE(allowed(base_host)) << "the cloud's own authority";
  EXPECT_TRUE(allowed(unlisted, false, {}, true)) << "a loopback cloud";
  EXPECT_TRUE(allowed(unlisted, false, {}, false, "https://another-cloud.example")) << "cached for another base";
  EXPECT_FALSE(allowed(unlisted, false, {}, false, " https://cloud.example.net// ")) << "the base is normalised";

  clock.advance(599s);
  EXPECT_FALSE(allowed(unlisted));
  clock.advance(1s);
  EXPECT_TRUE(allowed(unlisted)) << "a list 600 s old no longer counts";

  // The same cloud over plain http: anyone on the path could answer as it, so its own
  // address is no relay of its own; a relay its list names still is.
  const std::string plain = "http://cloud.example.net";
  list(plain, {cert("wss://relay.example.net")});
  EXPECT_FALSE(allowed("ws://cloud.example.net/v1/relay/s1", false, {}, false, plain));
  EXPECT_FALSE(allowed(base_host, false, {}, false, plain));
  EXPECT_TRUE(allowed(listed, false, {}, false, plain));
}

}  // namespace
}  // namespace wevi_zivara::cloud
