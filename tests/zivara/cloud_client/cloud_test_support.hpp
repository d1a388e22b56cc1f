#pragma once
// What the cloud client tests share: the fixture cloud, clients with short waits on it, and
// an environment without proxy settings unless a test sets them.
#include <chrono>
#include <string>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/io_loop.hpp"
#include "support/scoped_env.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_test {

// Short waits so that time-outs cost little; `total` bounds one attempt.
inline wevi_zivara::cloud::HttpClient test_http_client(
    bool direct, std::chrono::milliseconds total = std::chrono::milliseconds(1500)) {
  wevi_zivara::cloud::HttpClientSettings s;
  s.direct = direct;
  s.total_timeout = total;
  s.connect_timeout = std::chrono::milliseconds(1000);
  return wevi_zivara::cloud::HttpClient::make(s);
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.unset(name);
    wevi_zivara::cloud::PREFER_DIRECT_HTTP.store(false);
  }
  ~CloudTest() override { wevi_zivara::cloud::PREFER_DIRECT_HTTP.store(false); }

  void SetUp() override { ASSERT_TRUE(cloud_.started()) << "the cloud fixture did not start"; }

  wevi_zivara::cloud::CloudClient client(std::string base = "") {
    return wevi_zivara::cloud::CloudClient(base.empty() ? cloud_.base_url() : base, shared_, direct_, options_);
  }
  // The shared client's proxy (curl reads the variable on every request).
  void use_proxy(const std::string& proxy) { env_.set("http_proxy", proxy); }
  void no_proxy() { env_.unset("http_proxy"); }

  template <class T>
  static T run(asio::awaitable<T> op) {
    return run_to_completion(std::move(op));
  }

  ScopedEnv env_;
  CloudFixture cloud_;
  wevi_zivara::cloud::HttpClient shared_ = test_http_client(false);
  wevi_zivara::cloud::HttpClient direct_ = test_http_client(true);
  wevi_zivara::cloud::CloudClientOptions options_;
};

}  // namespace wevi_test
