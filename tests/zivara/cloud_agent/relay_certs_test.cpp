// The official relay certificate cache: which base an entry answers for, how
// long, which authority key it keeps, and which certificates may enter it.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay_cert_signer.hpp"
#include "zivara/cloud/client/relay_certs.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::cloud {
namespace {

using namespace std::chrono_literals;
using test::FakePin;
using test::RelayAuthority;

class RelayCertCache : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(authority.ready() && intruder.ready()) << "no Ed25519 key could be made"; }

  OfficialRelayNodeCert cert(const std::string& url) const { return authority.cert(url, clock.unix_millis()); }
  std::vector<std::string> urls(const std::string& base, std::chrono::nanoseconds max_age = 300s) const {
    std::vector<std::string> out;
    if (auto list = cached_official_relay_certs(base, max_age, cache, clock))
      for (const auto& c : *list) out.push_back(c.ws_url);
    else
      out.push_back("(none)");
    return out;
  }
  void cache_certs(std::string_view base, std::optional<std::string_view> key,
                   std::vector<OfficialRelayNodeCert> certs) {
    cache_official_relay_certs(base, key, std::move(certs), cache, pin.pin(), clock);
  }

  RelayAuthority authority, intruder;
  rt::ManualClock clock;
  OfficialRelayCertCache cache;
  FakePin pin;
};

TEST(CloudBase, NormalisedByTrimmingBlanksAndTrailingSlashesOnly) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"https://cloud.example", "https://cloud.example"},
      {" \t https://cloud.example///\n", "https://cloud.example"},
      {"\u3000https://cloud.example/\u00a0", "https://cloud.example"},  // Unicode blanks
      {"https://cloud.example/ /", "https://cloud.example/ "},          // only trailing "/" runs go
      {"HTTPS://Cloud.Example:8443/v1/", "HTTPS://Cloud.Example:8443/v1"},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wevi_proto::policy::normalize_cloud_base_url(c.in), c.want) << c.in;
}

TEST_F(RelayCertCache, AnswersForTheNormalisedBaseByteForByte) {
  cache_certs("https://cloud.example", authority.pubkey_hex(), {cert("wss://r1.example")});
  const std::vector<std::string> hit{"wss://r1.example"}, miss{"(none)"};
  EXPECT_EQ(urls("https://cloud.example"), hit);
  EXPECT_EQ(urls("  https://cloud.example//  "), hit);
  EXPECT_EQ(urls("https://Cloud.example"), miss) << "letter case is not normalised";
  EXPECT_EQ(urls("http://cloud.example"), miss);
  EXPECT_EQ(urls("https://cloud.example:443"), miss);

  cache_certs("https://other.example/", std::nullopt, {cert("wss://r2.example")});
  EXPECT_EQ(urls("https://cloud.example"), miss) << "one entry: a new base replaces the old one";
  EXPECT_EQ(urls("https://other.example"), std::vector<std::string>{"wss://r2.example"});
}

TEST_F(RelayCertCache, AnEntryIsTooOldAtExactlyTheMaximumAge) {
  const auto stored = clock.now();
  cache.store("https://c.example", std::nullopt, {cert("wss://r1.example")}, stored);
  EXPECT_TRUE(cache.read("https://c.example", 300s, stored + 299'900ms));
  EXPECT_FALSE(cache.read("https://c.example", 300s, stored + 300s));
  EXPECT_TRUE(cache.read("https://c.example", 600s, stored + 300s)) << "the reader chooses the age";
  EXPECT_TRUE(cache.read("https://c.example", 300s, stored - 1h)) << "a clock behind the store counts as age zero";
}

TEST_F(RelayCertCache, StoresReplaceTheWholeListAndKeepTheKeyWhenNoneIsGiven) {
  cache.store("https://a.example", "  ABCDEF  ", {cert("wss://r1.example"), cert("wss://r2.example")}, clock.now());
  EXPECT_EQ(cache.key_for_base("https://a.example/"), "abcdef") << "trimmed and lower-cased, not validated";

  cache.store("https://a.example", std::nullopt, {}, clock.now());
  EXPECT_EQ(urls("https://a.example"), (std::vector<std::string>{"wss://r1.example", "wss://r2.example"}))
      << "an empty list leaves the entry";

  cache.store("https://b.example", " ", {cert("wss://r3.example")}, clock.now());
  EXPECT_EQ(urls("https://b.example"), std::vector<std::string>{"wss://r3.example"}) << "lists are never merged";
  EXPECT_EQ(cache.key_for_base("https://b.example"), "abcdef") << "a blank key keeps the old entry's, across bases";
  EXPECT_EQ(cache.key_for_base("https://a.example"), std::nullopt);
  EXPECT_EQ(cache.any_key(), "abcdef");

  cache.clear();
  EXPECT_EQ(urls("https://b.example"), std::vector<std::string>{"(none)"});
  EXPECT_EQ(cache.any_key(), std::nullopt);
}

TEST_F(RelayCertCache, ACertificatePastItsWindowIsStillReturnedWhileTheEntryIsYoung) {
  cache_certs("https://c.example", authority.pubkey_hex(),
              {authority.cert("wss://r1.example", clock.unix_millis(), 5'000)});
  clock.advance(60s);
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"wss://r1.example"});
}

TEST_F(RelayCertCache, AListingKeyIsTrustedOnlyWhenNoneIsHeld) {
  // Nothing held: the listing's key is pinned and its certificates are checked against it.
  const auto now = clock.unix_millis();
  auto bad = test::tampered(cert("wss://bad-sig.example"));
  auto expired = authority.cert("wss://expired.example", now - 3'600'000, 1'000);
  cache_certs("https://c.example", authority.pubkey_hex(),
              {cert("wss://r1.example"), bad, expired, cert("wss://r2.example")});
  EXPECT_EQ(pin.held, authority.pubkey_hex());
  EXPECT_EQ(urls("https://c.example"), (std::vector<std::string>{"wss://r1.example", "wss://r2.example"}))
      << "bad signatures and expired certificates stay out";

  // A later listing names another key: it neither replaces the held key nor gets its certificates in.
  cache_certs("https://c.example", intruder.pubkey_hex(), {intruder.cert("wss://evil.example", now)});
  EXPECT_EQ(pin.held, authority.pubkey_hex());
  EXPECT_EQ(pin.pinned_calls.size(), 1u);
  EXPECT_EQ(urls("https://c.example"), (std::vector<std::string>{"wss://r1.example", "wss://r2.example"}));

  // The same listing with certificates the held key signed: they enter, under the held key.
  cache_certs("https://c.example", intruder.pubkey_hex(), {cert("wss://r3.example")});
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"wss://r3.example"});
  EXPECT_EQ(cache.key_for_base("https://c.example"), authority.pubkey_hex());
}

TEST_F(RelayCertCache, TheCachedKeyIsTrustedWhenNothingIsPinned) {
  cache.store("https://c.example", authority.pubkey_hex(), {cert("wss://r1.example")}, clock.now());
  EXPECT_EQ(trusted_relay_authority_key(cache, pin.pin()), authority.pubkey_hex());
  cache_certs("https://c.example", intruder.pubkey_hex(), {intruder.cert("wss://evil.example", clock.unix_millis())});
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"wss://r1.example"});
  EXPECT_TRUE(pin.pinned_calls.empty()) << "a key was already known";

  pin.held = intruder.pubkey_hex();
  EXPECT_EQ(trusted_relay_authority_key(cache, pin.pin()), intruder.pubkey_hex()) << "the pinned key comes first";
}

TEST_F(RelayCertCache, AnnouncedNodesWithoutAKey) {
  auto unsigned_cert = cert("wss://r1.example");
  unsigned_cert.signature_hex.clear();
  // No key known anywhere: nothing can check them, so they are kept as announced.
  cache_certs("https://c.example", std::nullopt, {unsigned_cert});
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"wss://r1.example"});
  EXPECT_EQ(cache.any_key(), std::nullopt);

  // Once a key is pinned, announced nodes are checked against it.
  pin.held = authority.pubkey_hex();
  cache_certs("https://c.example", std::nullopt, {cert("wss://r2.example"), unsigned_cert});
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"wss://r2.example"});
  EXPECT_EQ(cache.any_key(), authority.pubkey_hex());
  cache_certs("https://c.example", std::nullopt, {unsigned_cert});
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"wss://r2.example"})
      << "nothing verified, nothing changed";
}

TEST_F(RelayCertCache, AListingKeyThatIsNotAKeyLetsNoCertificateIn) {
  cache_certs("https://c.example", " Not-A-Key ", {cert("wss://r1.example")});
  EXPECT_EQ(pin.pinned_calls, std::vector<std::string>{"not-a-key"});
  EXPECT_EQ(pin.held, std::nullopt) << "only 64 hex digits are pinned";
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"(none)"}) << "nothing verifies under it";
}

TEST_F(RelayCertCache, APoisonedLockReadsEmptyAndDropsWrites) {
  cache_certs("https://c.example", authority.pubkey_hex(), {cert("wss://r1.example")});
  (void)cache.guarded().with([](auto&) { throw std::runtime_error("writer failed half-way"); });
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"(none)"});
  EXPECT_EQ(cache.key_for_base("https://c.example"), std::nullopt);
  EXPECT_EQ(cache.any_key(), std::nullopt);
  cache_certs("https://c.example", std::nullopt, {cert("wss://r2.example")});
  cache.clear();
  EXPECT_EQ(urls("https://c.example"), std::vector<std::string>{"(none)"});
}

}  // namespace
}  // namespace wevi_zivara::cloud
