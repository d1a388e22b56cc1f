#pragma once
// What the tests of the agent's cloud reports share: the test cloud, cloud clients on it
// that never take a proxy, a runtime for the coroutines under test, fresh names and tokens,
// and a probe that tells when a permit was given back.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace wevi_test {

// A name no other test of this process uses (the relay meters are process-wide).
inline std::string unique_name(const std::string& prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}-{}", prefix, ::getpid(), ++n);
}

// A token made now; none is built into the tests.
inline std::string random_token() {
  std::random_device rd;
  return fmt::format("at-{:08x}{:08x}", rd(), rd());
}

// Hands out a permit and tells when its last holder let go.
class PermitProbe {
 public:
  std::shared_ptr<void> make() {
    auto flag = returned_;
    return std::shared_ptr<void>(new int(0), [flag](void* p) {
      delete static_cast<int*>(p);
      flag->store(true);
    });
  }
  bool returned() const { return returned_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> returned_ = std::make_shared<std::atomic<bool>>(false);
};

inline wevi_zivara::cloud::HttpClient no_proxy_http_client() {
  wevi_zivara::cloud::HttpClientSettings s;
  s.direct = true;
  s.total_timeout = std::chrono::milliseconds(5000);
  return wevi_zivara::cloud::HttpClient::make(s);
}

// Our controller pins the hosts it reaches: in a directory of this process.
inline void init_test_pinned_hosts() {
  static TempDir pinned;
  static const bool once = (wevi_zivara::e2ee::init_global_pinned_hosts(pinned.path()), true);
  (void)once;
}

// Calls made through the process-wide clients must not take a proxy of the environment.
inline void unset_proxies(ScopedEnv& env) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
}

// Results need not be default-constructible.
template <class T>
asio::awaitable<void> deliver_to(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> p) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    p->set_value();
  } else {
    p->set_value(co_await std::move(op));
  }
}

// Runs `op` on its own strand of `runtime` and waits for its value (a hang ends the test).
template <class T>
T run_on(wevi_zivara::rt::Runtime& runtime, asio::awaitable<T> op) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(asio::make_strand(runtime.executor()), deliver_to(std::move(op), p), asio::detached);
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in 120 s";
    std::abort();
  }
  return f.get();
}

class CloudReportsTest : public ::testing::Test {
 protected:
  CloudReportsTest() {
    init_test_pinned_hosts();
    unset_proxies(env_);
  }
  void SetUp() override { ASSERT_TRUE(cloud_.started()) << "the cloud fixture did not start"; }

  wevi_zivara::cloud::CloudClient client() const {
    return wevi_zivara::cloud::CloudClient(cloud_.base_url(), http_, http_);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return run_on(runtime_, std::move(op));
  }

  ScopedEnv env_;
  CloudFixture cloud_;
  // Before the HTTP client, so it goes after it: a transfer still in flight
  // when a test ends completes onto a runtime that is still there.
  wevi_zivara::rt::Runtime runtime_{2};
  wevi_zivara::cloud::HttpClient http_ = no_proxy_http_client();
};

}  // namespace wevi_test
