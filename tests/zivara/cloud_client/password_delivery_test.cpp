// The requests that carry a password (sign-in, registration) against the fixture cloud:
// sent again on the other client only when the first attempt surely never reached anyone,
// and otherwise failing with the note that repeating it is the user's decision. (Requests
// without a password keep their retry after a time-out: sender_test.cpp.)
#include <string>

#include "cloud_test_support.hpp"
#include "proto/account_login/login.hpp"

namespace {

using namespace wevi_zivara::cloud;
using namespace wevi_proto::cloud;
using wevi_test::CloudTest;

constexpr const char* kLogin = "/v1/auth/login";
constexpr const char* kRegister = "/v1/auth/register";

// A sign-in granted by the fixture (its built-in lease), as JSON.
nlohmann::json granted() {
  return {{"user_id", "u"},
          {"email", "e@x.test"},
          {"display_name", "E"},
          {"avatar", ""},
          {"access_token", "at"},
          {"refresh_token", "rt"},
          {"lease",
           {{"lease_id", "l"},
            {"user_id", "u"},
            {"email", "e@x.test"},
            {"device_id", "d"},
            {"node_kind", "linux_desktop"},
            {"display_name", "D"},
            {"os_platform", "linux"},
            {"public_key_hex", std::string(64, 'a')},
            {"issued_at_ms", 1},
            {"expires_at_ms", 2},
            {"signature_hex", std::string(128, '0')}}}};
}

class PasswordDelivery : public CloudTest {
 protected:
  std::expected<CloudLoginResponse, std::string> sign_in(const std::string& path) {
    auto c = client();
    if (path == kRegister) {
      CloudRegisterRequest r;
      r.email = "e@x.test";
      r.password = SecretText("pw-secret");
      r.display_name = "E";
      return run(c.register_account(r));
    }
    CloudLoginRequest r;
    r.email = "e@x.test";
    r.password = SecretText("pw-secret");
    return run(c.login(r));
  }
};

TEST_F(PasswordDelivery, APasswordThatMayHaveArrivedIsNeverSentAgain) {
  struct Case {
    const char* name;
    nlohmann::json script;  // the cloud's first answer ("times" 1)
    const char* proxy;      // "refusing", "hanging" or none
    bool signed_in;         // the call succeeds
    std::size_t at_cloud;   // requests the cloud saw
  };
  const Case cases[] = {
      // The reply never comes: the client's own time-out ends the attempt.
      {"never answered", {{"mode", "never"}}, nullptr, false, 1},
      {"answered too late", {{"delay_ms", 4000}, {"json", granted()}}, nullptr, false, 1},
      // The proxy took the request (and the password) and went quiet: not the direct way either.
      {"hanging proxy", nullptr, "hanging", false, 0},
      // Nothing was sent to a proxy that refused the connection: the direct way carries it.
      {"refusing proxy", {{"json", granted()}}, "refusing", true, 1},
      // ... and when that way gets no answer, the password may have arrived by it.
      {"refusing proxy, then no answer", {{"mode", "never"}}, "refusing", false, 1},
  };
  for (const char* path : {kLogin, kRegister}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      cloud_.script({{"cmd", "clear"}});
      PREFER_DIRECT_HTTP.store(false);
      if (c.proxy)
        use_proxy(std::string(c.proxy) == "hanging" ? cloud_.hanging_proxy() : cloud_.refusing_proxy());
      else
        no_proxy();
      if (!c.script.is_null()) {
        auto script = c.script;
        script["method"] = "POST";
        script["times"] = 1;
        ASSERT_TRUE(cloud_.reply(path, script));
      }
      const auto before = cloud_.requests_for(path).size();
      const auto outcome = sign_in(path);
      EXPECT_EQ(outcome.has_value(), c.signed_in) << (outcome ? "" : outcome.error());
      if (!outcome) {
        EXPECT_NE(outcome.error().find(kPasswordNotResent), std::string::npos) << outcome.error();
        EXPECT_EQ(outcome.error().find("pw-secret"), std::string::npos);
      }
      EXPECT_EQ(cloud_.requests_for(path).size(), before + c.at_cloud);
    }
  }
}

}  // namespace
