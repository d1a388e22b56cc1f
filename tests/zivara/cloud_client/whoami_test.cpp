// The public address: the cache that answers at once, its single background refresh per
// base, and the two timed attempts of the request.
#include <string>

#include "cloud_test_support.hpp"
#include "support/peers.hpp"
#include "zivara/rt/clock.hpp"

namespace {

using namespace wevi_zivara::cloud;
using wevi_test::CloudTest;

constexpr const char* kWhoami = "/v1/rendezvous/whoami";

// Refreshes may still run when a test ends: their clock lives as long as the process.
wevi_zivara::rt::ManualClock& test_clock() {
  static auto* clock = new wevi_zivara::rt::ManualClock;
  return *clock;
}

class WhoamiTest : public CloudTest {
 protected:
  WhoamiTest() : clock_(test_clock()) {
    clear_whoami_cache();
    options_.clock = &clock_;
  }
  ~WhoamiTest() override { clear_whoami_cache(); }

  // Until the cache answers for `c`; each call that finds nothing may start a refresh.
  std::optional<std::string> await_cached(const CloudClient& c) {
    std::optional<std::string> got;
    wevi_test::wait_until([&] { return (got = c.cached_whoami_nonblocking()).has_value(); });
    return got;
  }

  wevi_zivara::rt::ManualClock& clock_;
};

TEST_F(WhoamiTest, ManyCallersOnAnEmptyCacheShareOneRefresh) {
  ASSERT_TRUE(cloud_.reply(kWhoami, {{"delay_ms", 300}, {"json", {{"observed_ip", "203.0.113.7"}}}}));
  auto c = client();
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(c.cached_whoami_nonblocking());
  EXPECT_EQ(await_cached(c), "203.0.113.7");
  EXPECT_EQ(c.cached_whoami_nonblocking(), "203.0.113.7");
  EXPECT_EQ(cloud_.requests_for(kWhoami).size(), 1u);
}

TEST_F(WhoamiTest, AnEntryIsFreshForJustUnderFiveMinutes) {
  ASSERT_TRUE(cloud_.reply(kWhoami, {{"json", {{"observed_ip", "  203.0.113.7 \n"}}}, {"times", 1}}));
  auto c = client();
  auto first = run(c.whoami());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "203.0.113.7");
  clock_.advance(std::chrono::milliseconds(299999));
  EXPECT_EQ(c.cached_whoami_nonblocking(), "203.0.113.7");
  EXPECT_EQ(cloud_.requests_for(kWhoami).size(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  // Stale: still returned, and a refresh goes out and brings the fixture's own answer.
  EXPECT_EQ(c.cached_whoami_nonblocking(), "203.0.113.7");
  EXPECT_TRUE(cloud_.wait_requests(kWhoami, 2));
  EXPECT_TRUE(wevi_test::wait_until([&] { return c.cached_whoami_nonblocking() == "127.0.0.1"; }));
  EXPECT_EQ(cloud_.requests_for(kWhoami).size(), 2u);
}

TEST_F(WhoamiTest, OneEntryForTheWholeProcess) {
  auto a = client();
  ASSERT_TRUE(run(a.whoami()));
  auto b = client("http://127.1:" + std::to_string(cloud_.port()));
  EXPECT_FALSE(b.cached_whoami_nonblocking());
  EXPECT_TRUE(await_cached(b));
  EXPECT_FALSE(a.cached_whoami_nonblocking());
  EXPECT_TRUE(await_cached(a));  // the refresh that call started
}

TEST_F(WhoamiTest, RepliesThatLeaveTheCacheAlone) {
  auto c = client();
  ASSERT_TRUE(cloud_.reply(kWhoami, {{"json", {{"observed_ip", "198.51.100.1"}}}, {"times", 1}}));
  ASSERT_TRUE(run(c.whoami()));
  // Another base has no entry, so each of its requests goes out and fails.
  auto other = client("http://127.1:" + std::to_string(cloud_.port()));
  struct Case {
    const char* name;
    nlohmann::json script;
    std::string want;  // prefix
  };
  const Case cases[] = {
      {"no key", {{"json", nlohmann::json::object()}}, "empty observed_ip"},
      {"blank", {{"json", {{"observed_ip", "   "}}}}, "empty observed_ip"},
      {"null", {{"json", {{"observed_ip", nullptr}}}}, "invalid whoami JSON: "},
      {"a number", {{"json", {{"observed_ip", 5}}}}, "invalid whoami JSON: "},
      {"trailing text", {{"body", R"({"observed_ip":"1.2.3.4"} x)"}}, "invalid whoami JSON: "},
      {"both 503", {{"status", 503}}, "whoami status 503 Service Unavailable"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(cloud_.script({{"cmd", "clear"}}));
    ASSERT_TRUE(cloud_.reply(kWhoami, k.script));
    auto got = run(other.whoami());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(k.want)) << got.error();
    // The last good address is still what callers get.
    EXPECT_EQ(c.cached_whoami_nonblocking(), "198.51.100.1");
  }
}

TEST_F(WhoamiTest, TheDirectClientGoesFirstWithinItsShortWait) {
  struct Case {
    const char* name;
    nlohmann::json first;
  };
  const Case cases[] = {
      {"direct answers 404", {{"status", 404}, {"times", 1}}},
      {"direct answers after 500 ms", {{"delay_ms", 500}, {"times", 1}, {"json", {{"observed_ip", "192.0.2.1"}}}}},
  };
  options_.whoami_direct_timeout = std::chrono::milliseconds(450);
  options_.whoami_shared_timeout = std::chrono::milliseconds(5000);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clear_whoami_cache();
    ASSERT_TRUE(cloud_.script({{"cmd", "clear"}}));
    const auto before = cloud_.requests_for(kWhoami).size();
    ASSERT_TRUE(cloud_.reply(kWhoami, k.first));
    auto c = client();
    auto got = run(c.whoami());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "127.0.0.1");  // the second attempt's answer: the fixture's view of us
    EXPECT_EQ(cloud_.requests_for(kWhoami).size() - before, 2u);
  }
  EXPECT_FALSE(PREFER_DIRECT_HTTP.load());
}

TEST_F(WhoamiTest, TheResetEmptiesTheCache) {
  auto c = client();
  ASSERT_TRUE(run(c.whoami()));
  EXPECT_TRUE(c.cached_whoami_nonblocking());
  reset_cloud_transports();
  EXPECT_FALSE(c.cached_whoami_nonblocking());
  EXPECT_TRUE(await_cached(c));
}

}  // namespace
