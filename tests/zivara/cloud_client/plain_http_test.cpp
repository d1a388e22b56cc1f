// Which cloud addresses a sign-in may send its secret to: https:// anywhere, plain http
// only to this computer; the refusal names the host and says what to use instead.
#include <gtest/gtest.h>

#include <string>

#include "zivara/cloud/client/plain_http.hpp"

namespace {

using namespace wevi_zivara::cloud;

TEST(PlainHttpSignIn, OnlyHttpsOrThisComputer) {
  struct Case {
    const char* base;
    const char* refused_host;  // null: accepted
  };
  const Case cases[] = {
      {"https://api.example.test", nullptr},
      {"HTTPS://10.0.0.5", nullptr},
      {"  https://192.168.1.20:8443/v1 ", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"http://127.1.2.3", nullptr},
      {"http://localhost:3000/", nullptr},
      {"http://LocalHost", nullptr},
      {"http://[::1]:9000", nullptr},
      {"http://[0:0:0:0:0:0:0:1]", nullptr},
      {"localhost:3000", nullptr},
      {"http://192.168.1.20", "192.168.1.20"},
      {"HTTP://10.77.0.2:8080", "10.77.0.2"},
      {"http://cloud.example.test", "cloud.example.test"},
      {"10.0.0.5:8080", "10.0.0.5"},
      {"http://127.0.0.1@10.0.0.5/", "10.0.0.5"},
      {"http://127.0.0.1.example.test", "127.0.0.1.example.test"},
      {"http://localhost.example.test", "localhost.example.test"},
      {"http://[fd00::5]:80", "fd00::5"},
      {"http://[::ffff:10.0.0.5]", "::ffff:10.0.0.5"},
      {"http://0.0.0.0", "0.0.0.0"},
      {"http://128.0.0.1", "128.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto refusal = plain_http_sign_in_refusal(c.base);
    if (!c.refused_host) {
      EXPECT_FALSE(refusal) << *refusal;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "refusing to sign in over plain http to " + std::string(c.refused_host) +
                            ": anyone on that network could read the password or token. Use the cloud's https:// "
                            "address (plain http is accepted only for localhost, 127.0.0.0/8 and ::1)");
  }
}

// A request with the account's token: the same hosts, over http or ws, named in the refusal.
TEST(PlainHttpToken, OnlyHttpsWssOrThisComputer) {
  struct Case {
    const char* url;
    const char* refused;  // null: accepted; else "<scheme> to <host>"
  };
  const Case cases[] = {
      {"https://api.example.test/v1/mesh/nodes", nullptr},
      {"WSS://10.0.0.5/v1/signal", nullptr},
      {"http://127.0.0.1:8080/v1/mesh/nodes", nullptr},
      {"ws://[::1]:9000/v1/signal", nullptr},
      {"ws://localhost/v1/signal", nullptr},
      {"http://10.77.0.2:8080/v1/mesh/nodes", "http to 10.77.0.2"},
      {"ws://10.77.0.2:8080/v1/signal", "ws to 10.77.0.2"},
      {"WS://cloud.example.test/v1/signal", "ws to cloud.example.test"},
      {"10.0.0.5:8080/v1/auth/me", "http to 10.0.0.5"},
      {"ws://127.0.0.1@10.0.0.5/v1/signal", "ws to 10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto refusal = plain_http_token_refusal(c.url);
    if (!c.refused) {
      EXPECT_FALSE(refusal) << *refusal;
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(
        refusal->starts_with("refusing to send the account's token over plain " + std::string(c.refused) + ": "))
        << *refusal;
    EXPECT_NE(refusal->find("https://"), std::string::npos);
  }
}

}  // namespace
