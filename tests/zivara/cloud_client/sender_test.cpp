// The HTTP clients and the resilient sender against the fixture cloud: which client goes
// first, when the other one is tried, which failure is reported, and what a dropped caller
// does to its transfer.
#include <atomic>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "cloud_test_support.hpp"
#include "zivara/rt/timeout.hpp"

namespace {

using namespace wevi_zivara::cloud;
using wevi_test::CloudTest;

RequestBuilder get(std::string url) {
  return [url](const HttpClient&) { return cloud_request("GET", url); };
}

class SenderTest : public CloudTest {
 protected:
  HttpResult send(const std::string& path) {
    auto c = client();
    return run(c.send_resilient(get(c.base_url() + path)));
  }
};

TEST_F(SenderTest, ABrokenProxyMovesTheNextRequestToTheDirectClientFirst) {
  for (const bool hanging : {false, true}) {
    SCOPED_TRACE(hanging ? "hanging proxy" : "refusing proxy");
    PREFER_DIRECT_HTTP.store(false);
    const auto before = cloud_.requests_for("/v1/mesh/authority-pubkey").size();
    use_proxy(hanging ? cloud_.hanging_proxy() : cloud_.refusing_proxy());
    auto reply = send("/v1/mesh/authority-pubkey");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(PREFER_DIRECT_HTTP.load());
    // Only the direct attempt reached the cloud.
    EXPECT_EQ(cloud_.requests_for("/v1/mesh/authority-pubkey").size(), before + 1);

    // Now the direct client goes first: it times out once, the shared one (no proxy any
    // more) answers, and the choice goes back.
    no_proxy();
    ASSERT_TRUE(cloud_.reply("/v1/mesh/authority-pubkey", {{"delay_ms", 4000}, {"times", 1}}));
    auto back = send("/v1/mesh/authority-pubkey");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->status, 200);
    EXPECT_FALSE(PREFER_DIRECT_HTTP.load());
  }
}

TEST_F(SenderTest, ErrorStatusesAndLateFailuresAreNotRetried) {
  struct Case {
    const char* name;
    nlohmann::json script;
    long status;  // 0: a failure
  };
  // The reset comes first, on a new connection: libcurl itself sends a request again once
  // when a reused pooled connection turns out closed.
  const Case cases[] = {
      {"reset after the request", {{"mode", "close"}}, 0},
      {"500", {{"status", 500}, {"body", "boom"}}, 500},
      {"503", {{"status", 503}}, 503},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/case/" + std::to_string(++n);
    ASSERT_TRUE(cloud_.reply(path, c.script));
    auto reply = send(path);
    if (c.status) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->status, c.status);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, HttpErrorKind::transfer);
    }
    EXPECT_EQ(cloud_.requests_for(path).size(), 1u);
    EXPECT_FALSE(PREFER_DIRECT_HTTP.load());
  }
}

TEST_F(SenderTest, BothAttemptsFailingReportsTheFirstFailure) {
  // The shared client times out at the hanging proxy; the direct one is refused.
  use_proxy(cloud_.hanging_proxy());
  auto c = client(cloud_.refused_base_url());
  auto reply = run(c.send_resilient(get(c.base_url() + "/v1/mesh/nodes")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::timeout) << reply.error().message;
  EXPECT_FALSE(PREFER_DIRECT_HTTP.load());
}

TEST_F(SenderTest, ABodyOverTheLimitIsNotBuffered) {
  ASSERT_TRUE(cloud_.reply("/big", {{"body_bytes", kMaxBodyBytes + 1}}));
  ASSERT_TRUE(cloud_.reply("/fits", {{"body_bytes", kMaxBodyBytes}}));
  auto big = send("/big");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->text().error(), "response body too large");
  EXPECT_TRUE(big->body.empty());
  auto fits = send("/fits");
  ASSERT_TRUE(fits) << fits.error().message;
  ASSERT_TRUE(fits->text());
  EXPECT_EQ(fits->text()->size(), kMaxBodyBytes);
}

TEST_F(SenderTest, ADroppedCallerCancelsItsTransfer) {
  ASSERT_TRUE(cloud_.reply("/never", {{"mode", "never"}}));
  shared_ = wevi_test::test_http_client(false, std::chrono::seconds(60));
  auto c = client();
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(wevi_zivara::rt::with_timeout(c.shared_http().send(*cloud_request("GET", c.base_url() + "/never")),
                                                   std::chrono::milliseconds(200)));
  EXPECT_FALSE(outcome.has_value());
  // The connection is closed at once, long before the client's own minute is up.
  EXPECT_TRUE(cloud_.wait_closed("/never", std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The client goes on serving.
  auto after = send("/v1/mesh/authority-pubkey");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200);
}

// Waits on `url`; `released` is set as the waiting frame ends, however it ends.
asio::awaitable<void> wait_on(HttpClient http, std::string url, std::shared_ptr<std::atomic<bool>> released) {
  struct OnRelease {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnRelease() { flag->store(true); }
  } mark{std::move(released)};
  (void)co_await http.send(*cloud_request("GET", url));
}

TEST_F(SenderTest, AContextEndingWithARequestInFlightReleasesItsCallerAndTheLateEndGoesNowhere) {
  ASSERT_TRUE(cloud_.reply("/never", {{"mode", "never"}}));
  auto c = client();
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context io;
    asio::co_spawn(io, wait_on(c.shared_http(), c.base_url() + "/never", released), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cloud_.requests_for("/never").empty() && std::chrono::steady_clock::now() < deadline)
      io.run_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(cloud_.requests_for("/never").empty());
    EXPECT_FALSE(released->load());
  }
  EXPECT_TRUE(released->load()) << "the waiting frame ends with its context";
  // The client's own time-out ends the transfer afterwards, with no context to answer.
  EXPECT_TRUE(cloud_.wait_closed("/never", std::chrono::seconds(20)));
  auto after = send("/v1/mesh/authority-pubkey");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200);
}

TEST_F(SenderTest, HeadersThatWouldSplitTheRequestAreRefusedBeforeSending) {
  auto c = client();
  auto reply = run(c.send_resilient([&](const HttpClient&) {
    return cloud_request("GET", c.base_url() + "/v1/mesh/nodes", std::string_view("tok\r\nX-Evil: 1"));
  }));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::build);
  EXPECT_EQ(reply.error().message.find("tok"), std::string::npos);
  EXPECT_TRUE(cloud_.requests_for("/v1/mesh/nodes").empty());
}

TEST_F(SenderTest, TheBearerTokenAndUserAgentAreSentAndNoRedirectIsFollowed) {
  ASSERT_TRUE(cloud_.reply("/moved", {{"status", 302}, {"headers", {{"Location", cloud_.base_url() + "/elsewhere"}}}}));
  auto c = client();
  auto reply = run(c.send_resilient([&](const HttpClient&) {
    return cloud_request("GET", c.base_url() + "/moved", std::string_view("secret-token"));
  }));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 302);
  auto logged = cloud_.requests_for("/moved");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["headers"].value("authorization", ""), "Bearer secret-token");
  EXPECT_EQ(logged[0]["headers"].value("user-agent", ""), "WeviZivara/0.1.8");
  EXPECT_TRUE(cloud_.requests_for("/elsewhere").empty());
}

TEST(CloudTransports, ResetRebuildsTheClientsAndForgetsTheDirectChoice) {
  const HttpClient before = shared_http_client();
  EXPECT_EQ(shared_http_client(), before);
  PREFER_DIRECT_HTTP.store(true);
  reset_cloud_transports();
  EXPECT_FALSE(PREFER_DIRECT_HTTP.load());
  EXPECT_FALSE(shared_http_client() == before);
}

}  // namespace
