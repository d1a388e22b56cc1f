// Base address resolution, failed-reply texts and the wall clock.
#include <string>
#include <vector>

#include "zivara/cloud/client/cloud_client.hpp"

namespace {

using namespace wevi_zivara::cloud;

TEST(CloudBaseResolution, BuiltInAndPrivateBases) {
  const std::string cloud(BUILTIN_CLOUD_BASE), control(BUILTIN_CONTROL_API_BASE), pub(BUILTIN_PUBLIC_API_BASE);
  struct Case {
    std::string configured;
    std::string primary;
    std::vector<std::string> fallbacks;
  };
  const Case cases[] = {
      {cloud, cloud, {control, pub}},
      // Recognised in any case and spelling; the configured spelling stays the primary and the
      // exact built-in one still follows.
      {"  HTTPS://Cloud.WeviZivara.com///  ", "HTTPS://Cloud.WeviZivara.com", {control, cloud, pub}},
      {pub + "/", pub, {control, cloud}},
      {"http://10.0.0.5:8080/", "http://10.0.0.5:8080", {}},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000", {}},
      {"", "", {}},
      {" /// ", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const auto r = resolve_effective_cloud_base_url(c.configured);
    EXPECT_EQ(r.primary, c.primary);
    EXPECT_EQ(r.fallbacks, c.fallbacks);
  }
}

TEST(CloudBaseResolution, ClientKeepsThePrimaryOnly) {
  EXPECT_EQ(CloudClient::create("http://127.0.0.1:9/").base_url(), "http://127.0.0.1:9");
  EXPECT_EQ(CloudClient::create(std::string(BUILTIN_CLOUD_BASE) + "//").base_url(), BUILTIN_CLOUD_BASE);
}

TEST(CloudErrorText, ErrorThenMessageThenTheStatusForms) {
  struct Case {
    long status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {401, R"({"error":"unauthorized"})", "unauthorized"},
      {400, R"({"error":"  padded  "})", "  padded  "},
      {404, R"({"message":"no such device"})", "no such device"},
      // A present "error" hides "message", even when it is blank.
      {400, R"({"error":"","message":"shown?"})", R"(HTTP 400 Bad Request: {"error":"","message":"shown?"})"},
      {400, R"({"error":5})", R"(HTTP 400 Bad Request: {"error":5})"},
      {502, R"(["error"])", R"(HTTP 502 Bad Gateway: ["error"])"},
      {500, "", "HTTP 500 Internal Server Error"},
      {503, " \n\t", "HTTP 503 Service Unavailable"},
      {500, "not json ", "HTTP 500 Internal Server Error: not json "},
      {599, "", "HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(CloudClient::extract_err_message(c.status, c.body), c.want);
  }
}

TEST(CloudClock, EpochMillisecondsFollowTheSystemClock) {
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto now = now_epoch_ms();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60000);
}

}  // namespace
