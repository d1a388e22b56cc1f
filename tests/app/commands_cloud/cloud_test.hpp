// What the cloud command tests share: the connect stage (our state on a data
// directory and home of its own, the real dispatcher) with the cloud commands
// installed, and the test cloud beside it, which also stands in for the
// built-in cloud base.
#pragma once

#include <string>
#include <vector>

#include "app/commands/cloud/cloud_commands.hpp"
#include "app/commands_connect/connect_test.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace wevi_test::cloud_commands {

using namespace ::wevi_test;
using namespace wevi_test::connect_commands;
using wevi_zivara_app_lib::AccountSessionView;
namespace commands = wevi_zivara_app_lib::commands;

// Installs the cloud commands into `stage` when it opens, with the setup
// `make` gives then (the built-in base at least: the base used where neither
// the call nor the account names one).
inline void install_cloud_commands(ConnectStage& stage, std::function<commands::CloudCommandsSetup()> make) {
  stage.also_install([make = std::move(make)](wevi_zivara_app_lib::ipc::Dispatcher& d) {
    return commands::install_cloud_account_commands(d, make());
  });
}

inline void sign_in(ConnectStage& stage, std::string cloud_url, std::string token) {
  (void)stage.state().account.with([&](AccountSessionView& a) {
    a.signed_in = true;
    a.email = "user@example.test";
    a.cloud_url = std::move(cloud_url);
    a.access_token = std::move(token);
  });
}

class CloudCommandTest : public StageTest {
 protected:
  static constexpr const char* kToken = "at-fixture-token";

  CloudCommandTest() {
    // The proxy-aware client goes straight to the test cloud unless a test says otherwise.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.unset(v);
    install_cloud_commands(stage, [this] {
      commands::CloudCommandsSetup setup;
      setup.cloud.builtin_base = cloud.base_url();
      setup.relays = relays;
      return setup;
    });
  }
  void SetUp() override {
    ASSERT_TRUE(cloud.started());
    StageTest::SetUp();
  }
  void TearDown() override {
    wevi_zivara::cloud::set_active_cloud_lease(std::nullopt);
    wevi_zivara::cloud::PREFER_DIRECT_HTTP.store(false);  // a fallback to the direct client sets it
  }

  void sign_in(std::string token = kToken) { cloud_commands::sign_in(stage, cloud.base_url(), std::move(token)); }
  void set_account(AccountSessionView view) {
    (void)stage.state().account.with([&](AccountSessionView& a) { a = std::move(view); });
  }
  // A holder of the account lock failed half-way: every later reader is refused.
  void poison_account() {
    (void)stage.state().account.with([](AccountSessionView&) -> int { throw std::runtime_error("poison"); });
  }

  // One scripted reply on `path` for the next request.
  void once(const std::string& path, json script, const char* method = "GET") {
    script["times"] = 1;
    script["method"] = method;
    ASSERT_TRUE(cloud.reply(path, std::move(script)));
  }
  // The shared client's proxy (curl reads the variable on every request).
  void use_proxy(const std::string& proxy) { env_.set("http_proxy", proxy); }

  // The three bases a test can tell apart by the "host" header the cloud logs:
  // the built-in one, the account's (the same cloud by name), and a further
  // address of the same cloud.
  std::string builtin_base() const { return cloud.base_url(); }
  std::string account_base() const { return "http://localhost:" + std::to_string(cloud.port()); }
  std::string other_base() const { return cloud.base_url_on("127.0.0.2"); }
  static std::string host_of(const std::string& base) { return base.substr(base.find("://") + 3); }
  static std::string host_header(const json& request) {
    return request.value("headers", json::object()).value("host", "<none>");
  }

  std::vector<json> requests(const std::string& path) { return cloud.requests_for(path); }
  json last_request(const std::string& path) {
    auto logged = requests(path);
    return logged.empty() ? json() : logged.back();
  }
  static json body_of(const json& request) { return json::parse(request.value("body", ""), nullptr, false); }
  static std::string authorization_of(const json& request) {
    return request.value("headers", json::object()).value("authorization", "<none>");
  }

  // A row of a command's table of cloud replies: the scripted reply, and the
  // answer's JSON or its error text (only the start of it with `prefix`).
  struct ReplyCase {
    const char* what;
    json script;
    std::string expect;
    bool error = false;
    bool prefix = false;
  };
  static void expect_answer(const ConnectStage::Answer& a, const ReplyCase& c) {
    if (c.error) {
      const std::string text = error_of(a);
      EXPECT_TRUE(c.prefix ? text.starts_with(c.expect) : text == c.expect) << text;
    } else {
      EXPECT_EQ(ok(a), json::parse(c.expect));
    }
  }

  wevi_test::ScopedEnv env_;
  CloudFixture cloud{{"127.0.0.2"}};
  // What the relay listings work with (set before the stage opens); the process's own by default.
  commands::RelayListingsEnv relays;
};

}  // namespace wevi_test::cloud_commands
