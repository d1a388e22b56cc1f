// This computer's name and the enrolment token of the account.
#include "settings_test.hpp"

#include "app/commands/settings/device_commands.hpp"
#include "app/state/device_name.hpp"

namespace {

using namespace wevi_test::settings_commands;

class DeviceName : public SettingsTest {};

TEST_F(DeviceName, CustomNameIsCutStoredAndClearedBackToTheDetectedOne) {
  const std::string sixty(60, 'n');
  json view = status("set_local_device_name", {{"deviceName", "  " + sixty + "  "}});
  EXPECT_EQ(view.at("host_name"), std::string(48, 'n'));
  EXPECT_EQ(data_file("device-name.txt"), std::string(48, 'n'));
  EXPECT_EQ(stage.state().agent_host->current_host_name(), std::string(48, 'n'));

  const std::string detected = wevi_zivara_app_lib::detect_system_device_name();
  for (const json& cleared : {json{{"deviceName", nullptr}}, json{{"deviceName", "   "}}, json::object()}) {
    ASSERT_TRUE(ok(stage.call("set_local_device_name", {{"deviceName", "Lab Desk"}})).is_object());
    EXPECT_EQ(data_file("device-name.txt"), "Lab Desk");
    view = status("set_local_device_name", cleared);
    EXPECT_EQ(view.at("host_name"), detected) << cleared.dump();
    EXPECT_FALSE(std::filesystem::exists(stage.data_dir() / "device-name.txt")) << cleared.dump();
  }
}

TEST_F(DeviceName, SignedInTheRegistrationCarriesTheNewName) {
  sign_in();
  ASSERT_FALSE(registration_on(1).is_null());
  (void)status("set_local_device_name", {{"deviceName", "Renamed Desk"}});
  const json renewed = registration_on(2);
  ASSERT_FALSE(renewed.is_null()) << "the mesh registration is renewed";
  EXPECT_EQ(renewed.at("registration").at("display_name"), "Renamed Desk");
}

class EnrollToken : public SettingsTest {};

TEST_F(EnrollToken, NeedsACloudSession) {
  EXPECT_EQ(error_of(stage.call("create_device_enroll_token", {{"allowMcp", false}})), commands::kEnrollNeedsSignIn);
  EXPECT_TRUE(cloud.requests_for("/v1/mesh/devices/enroll-token").empty());
}

TEST_F(EnrollToken, RequestCarriesTheTrimmedPresetAndHalfAnHour) {
  sign_in();
  struct Case {
    json args;
    json body;
  };
  const std::vector<Case> cases = {
      {{{"presetName", "  "}, {"allowMcp", true}}, {{"ttl_secs", 1800}, {"allow_mcp", true}}},
      {{{"allowMcp", false}}, {{"ttl_secs", 1800}, {"allow_mcp", false}}},
      {{{"presetName", " Build box "}, {"allowMcp", false}},
       {{"preset_name", "Build box"}, {"ttl_secs", 1800}, {"allow_mcp", false}}},
  };
  for (const auto& c : cases) {
    const json token = ok(stage.call("create_device_enroll_token", c.args));
    EXPECT_TRUE(token.contains("enroll_token")) << token.dump();
    const auto reqs = cloud.requests_for("/v1/mesh/devices/enroll-token");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(json::parse(reqs.back().at("body").get<std::string>()), c.body) << c.args.dump();
    EXPECT_EQ(reqs.back().at("headers").at("authorization"), "Bearer at-1");
  }
  ASSERT_TRUE(
      cloud.reply("/v1/mesh/devices/enroll-token",
                  {{"method", "POST"}, {"status", 429}, {"json", {{"error", "too many tokens"}}}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("create_device_enroll_token", {{"allowMcp", false}})), "too many tokens");
  ASSERT_TRUE(
      cloud.reply("/v1/mesh/devices/enroll-token", {{"method", "POST"}, {"json", {{"unexpected", 1}}}, {"times", 1}}));
  EXPECT_EQ(
      error_of(stage.call("create_device_enroll_token", {{"allowMcp", false}})).find("invalid enroll token JSON: "),
      0u);
}

}  // namespace
