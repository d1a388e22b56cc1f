// What the connection command tests share: the stage opened per test and the
// answer checks.
#pragma once

#include "support/connect_fixture.hpp"

namespace wevi_test::connect_commands {

using nlohmann::json;
using Kind = wevi_zivara_app_lib::ipc::Answer::Kind;
using wevi_zivara::vault::SavedHostBookmark;
namespace hs = wevi_test::host_settings;

inline constexpr const char* kPin = wevi_test::kFixturePin;

class StageTest : public ::testing::Test {
 protected:
  explicit StageTest(wevi_zivara_app_lib::commands::LaunchEnv launch = {}) : stage(std::move(launch)) {}
  void SetUp() override { ASSERT_TRUE(stage.open()); }

  // The JSON of a successful answer (the test fails on an error).
  static json ok(const ConnectStage::Answer& a) {
    EXPECT_EQ(a.kind, Kind::Json) << a.text;
    return a.kind == Kind::Json ? json::parse(a.text) : json();
  }
  static std::string error_of(const ConnectStage::Answer& a) {
    EXPECT_EQ(a.kind, Kind::Error) << a.text;
    return a.text;
  }
  ConnectStage::State::ClientPtr registered(const std::string& host_id) {
    auto c = stage.state().clients->find(host_id);
    return c ? *c : nullptr;
  }
  std::size_t registered_count() {
    return stage.state().clients->clients.with([](const auto& m) { return m.size(); }).value_or(0);
  }
  std::vector<SavedHostBookmark> bookmarks() {
    return stage.state().bookmarks.read([](const auto& l) { return l; }).value_or(std::vector<SavedHostBookmark>{});
  }
  std::optional<std::string> hosts_file() { return wevi_test::read_file(stage.data_dir() / "hosts.json"); }

  ConnectStage stage;
};

}  // namespace wevi_test::connect_commands
