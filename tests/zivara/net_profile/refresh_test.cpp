/*
 * Runs the cloud refresh against a local HTTP server and checks both the error text and what the
 * cache holds afterwards. A refresh builds its URL from a base, fetches the profile and applies it
 * by force, while a failure at any stage leaves memory and file as they were. Most tests run it to
 * its end on a private io_context. One starts it in the background and uses the bounded wait to
 * see it finish.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fake_cloud.hpp"
#include "support.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/net_profile/cloud_fetch.hpp"
#include "zivara/net_profile/http_status.hpp"

namespace wevi_zivara::net_profile {
namespace {

using namespace std::chrono_literals;
using Reply = wevi_test::FakeCloud::Reply;

DynamicNetworkProfile cloud_profile() {
  DynamicNetworkProfile p{};
  p.revision = 2;  // lower than the cache's: the refresh is forced
  p.profile_label = "from_cloud";
  p.stun_timeout_ms = 5;  // sanitised on apply
  p.preferred_cloud_base_url = "https://elsewhere.example";
  return p;
}

class Refresh : public ::testing::Test {
 protected:
  // The starting profile has revision 10, above the cloud's 2, so a refresh that was not forced
  // would be refused and leave the label "start" in place.
  void SetUp() override {
    cache.init(dir.path());
    DynamicNetworkProfile start{};
    start.revision = 10;
    start.profile_label = "start";
    cache.apply(start, false);
  }
  wevi_test::TempDir dir;
  NetworkProfileCache cache;
};

TEST_F(Refresh, TakesTheCloudProfileForcedWithoutItsEndpoints) {
  wevi_test::FakeCloud cloud(
      {{"/api/v1/public/network-profile", wevi_test::FakeCloud::ok_json(cloud_profile().serialize_json())}});
  ASSERT_NE(cloud.port(), 0);
  // The base has blanks around it and extra slashes at its end. Both are stripped before the fixed
  // path is added, so "/api//" must still give "/api/v1/public/network-profile" in the request.
  auto r = wevi_test::run_refresh(cache, "  " + cloud.base("/api") + "//  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->profile_label, "from_cloud");
  EXPECT_EQ(r->revision, 2u);
  EXPECT_EQ(r->stun_timeout_ms, 60u);
  // The cloud's answer names an endpoint, but a refresh goes by the same rule as any replacement:
  // a plain profile cannot move the endpoints.
  EXPECT_EQ(r->preferred_cloud_base_url, std::nullopt);
  EXPECT_EQ(cache.active(), *r);
  auto on_disk = DynamicNetworkProfile::deserialize_json(wevi_test::read_file(dir.path() / kProfileFileName).value());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, *r);

  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  EXPECT_TRUE(head.starts_with("GET /api/v1/public/network-profile HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

TEST_F(Refresh, FailuresLeaveTheCacheAlone) {
  // The label alone fills the limit of 1048576 bytes, and the JSON around it adds 20 more, so the
  // body is just too long.
  const std::string huge = "{\"profile_label\":\"" + std::string(kMaxProfileBodyBytes, 'x') + "\"}";
  wevi_test::FakeCloud cloud({
      {"/missing/v1/public/network-profile", {"HTTP/1.1 404 Whatever\r\nContent-Length: 3", "no!"}},
      {"/down/v1/public/network-profile", {"HTTP/1.1 503 Busy\r\nContent-Length: 0", ""}},
      {"/odd/v1/public/network-profile", {"HTTP/1.1 299 Odd\r\nContent-Length: 5", "{\"x\":"}},
      {"/bad/v1/public/network-profile", wevi_test::FakeCloud::ok_json("not json")},
      {"/empty/v1/public/network-profile", wevi_test::FakeCloud::ok_json("")},
      {"/wrong/v1/public/network-profile", wevi_test::FakeCloud::ok_json(R"({"fec_enabled":1})")},
      {"/huge/v1/public/network-profile", wevi_test::FakeCloud::ok_json(huge)},
  });
  ASSERT_NE(cloud.port(), 0);
  struct Case {
    std::string base;
    std::string error;
  };
  // Status 299 counts as success, so its body is parsed and fails there, while 404 and 503 are
  // reported without looking at the body. The reason phrases are the standard ones, not the words
  // the server sent. For the last two bases, outer blanks go first and trailing slashes second: "
  // / //" leaves "/ ", which is tried as a URL, and " ///\t" leaves nothing.
  const Case cases[] = {
      {cloud.base("/missing"), "network profile HTTP 404 Not Found"},
      {cloud.base("/down"), "network profile HTTP 503 Service Unavailable"},
      {cloud.base("/odd"), "invalid network profile JSON: EOF while parsing a value at line 1 column 5"},
      {cloud.base("/bad"), "invalid network profile JSON: expected ident at line 1 column 2"},
      {cloud.base("/empty"), "invalid network profile JSON: EOF while parsing a value at line 1 column 1"},
      {cloud.base("/wrong"),
       "invalid network profile JSON: invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {cloud.base("/huge"), "invalid network profile JSON: response body exceeds 1048576 bytes"},
      {"  / //", "network profile fetch failed: "},  // "/ " is left: not blank, not a URL
      {" ///\t", "empty cloud base URL"},
  };
  const DynamicNetworkProfile before = cache.active();
  const auto file_before = wevi_test::read_file(dir.path() / kProfileFileName);
  for (const Case& c : cases) {
    auto r = wevi_test::run_refresh(cache, c.base);
    ASSERT_FALSE(r) << c.base;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.base << ": " << r.error();
    EXPECT_EQ(cache.active(), before) << c.base;
    EXPECT_EQ(wevi_test::read_file(dir.path() / kProfileFileName), file_before) << c.base;
  }
  // Nine cases ran, and the seven with a server address made one request each, so failures are not
  // retried either.
  EXPECT_EQ(cloud.requests().size(), 7u) << "blank bases send nothing";
}

TEST_F(Refresh, NoAnswerIsAFetchFailure) {
  std::uint16_t closed_port = 0;
  {
    // This server lives just long enough to reveal a port that was free a moment ago. Once it is
    // gone nobody listens there, and the connection is refused.
    wevi_test::FakeCloud gone({});
    closed_port = gone.port();
  }
  auto r = wevi_test::run_refresh(cache, "http://127.0.0.1:" + std::to_string(closed_port));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("network profile fetch failed: ")) << r.error();
  EXPECT_EQ(cache.active().profile_label, "start");
}

// Both take the full 5 s limit.
TEST_F(Refresh, SlowAnswersHitTheFiveSecondLimit) {
  Reply late_head = wevi_test::FakeCloud::ok_json(cloud_profile().serialize_json());
  late_head.delay_before_head = 7s;
  Reply late_body = wevi_test::FakeCloud::ok_json(cloud_profile().serialize_json());
  late_body.delay_before_body = 7s;
  wevi_test::FakeCloud head_cloud({{"/v1/public/network-profile", late_head}});
  // Each case has its own server because one server handles a single connection at a time: the
  // second request could otherwise be stuck behind the first one's 7 second delay.
  wevi_test::FakeCloud body_cloud({{"/v1/public/network-profile", late_body}});

  auto no_head = wevi_test::run_refresh(cache, head_cloud.base());
  ASSERT_FALSE(no_head);
  EXPECT_TRUE(no_head.error().starts_with("network profile fetch failed: ")) << no_head.error();
  EXPECT_NE(no_head.error().find("timed out"), std::string::npos) << no_head.error();

  auto no_body = wevi_test::run_refresh(cache, body_cloud.base());
  ASSERT_FALSE(no_body);
  // The same time limit is reported differently by phase. Before the head arrives it is a failed
  // fetch; once the head is in and the body is being read, it counts as an invalid profile.
  EXPECT_TRUE(no_body.error().starts_with("invalid network profile JSON: ")) << no_body.error();
  EXPECT_NE(no_body.error().find("timed out"), std::string::npos) << no_body.error();
  EXPECT_EQ(cache.active().profile_label, "start");
}

// Waits for the running refreshes on a private io_context: how long it took.
std::chrono::steady_clock::duration time_wait(const NetworkProfileCache& cache, std::chrono::milliseconds limit) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, cache.await_running_refreshes(limit), asio::detached);
  // With the wait as its only work, run returns as soon as the wait is over, so the time measured
  // is that of the wait.
  io.run();
  return std::chrono::steady_clock::now() - start;
}

// A refresh started by a front end is counted while it runs: a connect waits
// for it (for at most its limit) and then reads the cloud's profile; with
// none running the wait ends at once.
TEST_F(Refresh, AStartedRefreshIsWaitedForWithinTheLimit) {
  EXPECT_LT(time_wait(cache, 5s), 1s) << "nothing runs: the wait ends at once";

  auto slow = Reply(wevi_test::FakeCloud::ok_json(cloud_profile().serialize_json()));
  slow.delay_before_head = 300ms;
  auto stalled = Reply(wevi_test::FakeCloud::ok_json(cloud_profile().serialize_json()));
  // The stall is longer than the 200 ms wait used below but shorter than the 5 second fetch limit,
  // so the wait gives up while the refresh itself can still succeed.
  stalled.delay_before_head = 4s;
  wevi_test::FakeCloud cloud(
      {{"/slow/v1/public/network-profile", slow}, {"/stalled/v1/public/network-profile", stalled}});
  ASSERT_NE(cloud.port(), 0);

  // The reply comes 300 ms after the request, which may reach the cloud before the wait
  // begins: the wait ends no sooner than 300 ms after the refresh started.
  const auto started = std::chrono::steady_clock::now();
  cache.start_refresh_from_cloud(cloud.base("/slow"));
  EXPECT_EQ(cache.active().profile_label, "start") << "the fetch runs in the background";
  (void)time_wait(cache, 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(cache.active().profile_label, "from_cloud");

  // Puts another label in place, by force because the revision may be lower. Otherwise
  // "from_cloud" would be left over from the first refresh and the checks below would prove
  // nothing.
  cache.apply(DynamicNetworkProfile{}, true);
  cache.start_refresh_from_cloud(cloud.base("/stalled"));
  const auto waited = time_wait(cache, 200ms);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 3s) << "the wait keeps its limit";
  EXPECT_NE(cache.active().profile_label, "from_cloud");
  (void)time_wait(cache, 10s);  // the stalled one ends, before the cache goes
  // The wait that ran out did not cancel the refresh: it went on and applied its profile.
  EXPECT_EQ(cache.active().profile_label, "from_cloud");
}

TEST(HttpStatus, StandardReasonPhrases) {
  EXPECT_EQ(describe_status(404), "404 Not Found");
  EXPECT_EQ(describe_status(500), "500 Internal Server Error");
  EXPECT_EQ(describe_status(429), "429 Too Many Requests");
  // A code without a standard phrase still gives a usable text instead of an empty reason.
  EXPECT_EQ(describe_status(599), "599 <unknown status code>");
}

TEST(RefreshProcessCache, BlankBaseFailsBeforeAnyNetwork) {
  asio::io_context io;
  std::optional<std::expected<DynamicNetworkProfile, std::string>> out;
  asio::co_spawn(io, refresh_network_profile_from_cloud(" \t/// "),
                 [&](std::exception_ptr, std::expected<DynamicNetworkProfile, std::string> r) { out = std::move(r); });
  io.run();
  // The outer optional shows that the handler ran at all, the inner expected how the refresh
  // ended. Trimming " \t/// " leaves "///" and then nothing, so the error comes without a server
  // being needed.
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error(), "empty cloud base URL");
}

}  // namespace
}  // namespace wevi_zivara::net_profile
