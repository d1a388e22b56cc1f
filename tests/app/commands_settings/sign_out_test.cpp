// Signing another desktop out: the open connection, the LAN addresses (only
// the desktop asked for is asked), the cloud, and which error comes back.
#include "settings_test.hpp"

#include "app/commands/settings/device_sign_out.hpp"
#include "support/ports.hpp"

namespace {

using namespace wevi_test::settings_commands;

class DeviceSignOut : public SettingsTest {
 protected:
  std::string signout_path(const std::string& id) { return "/v1/mesh/devices/" + id + "/signout"; }
  ConnectStage::Answer sign_out(const std::string& id, json lan = nullptr) {
    return stage.call("zivara_sign_out_desktop_device", {{"targetDeviceId", id}, {"lanAddrs", std::move(lan)}});
  }
};

TEST_F(DeviceSignOut, ThisDeviceIsRefusedBeforeAnyRequest) {
  sign_in();
  const std::string self = "  " + stage.state().device_id + " ";
  EXPECT_EQ(error_of(sign_out(self)), commands::kSignOutThisDevice);
  EXPECT_TRUE(cloud.requests_for(signout_path(stage.state().device_id)).empty());
}

TEST_F(DeviceSignOut, LanCandidatesSkipBlanksAndPortZeroAndStopAtSixteen) {
  std::vector<std::string> many = {"", "   ", "10.0.0.9:0"};
  for (int i = 0; i < 20; ++i) many.push_back("127.0.0.1:" + std::to_string(1000 + i));
  const auto kept = commands::sign_out_lan_candidates(many);
  ASSERT_EQ(kept.size(), commands::kSignOutMaxLanAddrs);
  EXPECT_EQ(kept.front(), "127.0.0.1:1000");
  EXPECT_EQ(kept.back(), "127.0.0.1:1015");
  EXPECT_TRUE(commands::sign_out_lan_candidates(std::nullopt).empty());
}

TEST_F(DeviceSignOut, NothingReachableGivesTheGenericError) {
  const std::uint16_t closed = wevi_test::free_port();
  EXPECT_EQ(
      error_of(sign_out("wcremote-000000000001", json{"", "  ", "127.0.0.1:0", "127.0.0.1:" + std::to_string(closed)})),
      commands::kSignOutUnreachable);
}

TEST_F(DeviceSignOut, CloudAnswersDecideWhenNothingElseWorked) {
  sign_in();
  const std::string target = "wcremote-0000000000aa";
  ASSERT_TRUE(cloud.reply(signout_path(target),
                          {{"method", "POST"}, {"status", 409}, {"json", {{"error", "device busy"}}}, {"times", 1}}));
  EXPECT_EQ(error_of(sign_out(target)), "device busy");
  auto reqs = cloud.requests_for(signout_path(target));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].at("body").get<std::string>()), (json{{"caller_platform", "android"}}));
  EXPECT_EQ(reqs[0].at("headers").at("authorization"), "Bearer at-1");

  ASSERT_TRUE(cloud.reply(signout_path(target), {{"method", "POST"}, {"json", json::object()}, {"times", 1}}));
  EXPECT_EQ(stage.call("zivara_sign_out_desktop_device", {{"targetDeviceId", target}}).text, "null");
}

// The desktop asked for is reached over an open connection and refuses (our
// host lets only phones sign it out): that refusal is the first error, so a
// later cloud error does not replace it; a cloud that accepts still makes it
// a success.
TEST_F(DeviceSignOut, OpenConnectionsRefusalComesFirst) {
  auto* host = stage.start_host();
  ASSERT_NE(host, nullptr) << stage.failures();
  ASSERT_TRUE(ok(stage.call("connect_zivara_host",
                            {{"addr", host->address()}, {"securityPin", wevi_test::kFixturePin}, {"remember", false}}))
                  .is_object());
  const std::string id = host->bookmark().host_id;
  sign_in();
  ASSERT_TRUE(cloud.reply(signout_path(id),
                          {{"method", "POST"}, {"status", 500}, {"json", {{"error", "cloud down"}}}, {"times", 1}}));
  const std::string refused = error_of(sign_out(id));
  EXPECT_NE(refused.find("仅手机端可退出电脑端账号"), std::string::npos) << refused;
  EXPECT_EQ(cloud.requests_for(signout_path(id)).size(), 1u) << "the cloud is asked all the same";

  ASSERT_TRUE(cloud.reply(signout_path(id), {{"method", "POST"}, {"json", json::object()}, {"times", 1}}));
  EXPECT_EQ(sign_out(id).text, "null");
}

// At the LAN addresses: another device of ours answers first, then the one
// asked for. No PIN goes to either (both want one), no session is opened and
// nothing of either is remembered.
TEST_F(DeviceSignOut, AnotherDeviceAtALanAddressIsNotAsked) {
  auto* other = stage.start_host();
  auto* target = stage.start_host();
  ASSERT_NE(other, nullptr) << stage.failures();
  ASSERT_NE(target, nullptr) << stage.failures();
  const std::string target_id = target->bookmark().host_id;
  EXPECT_EQ(error_of(sign_out(target_id, json{other->address(), target->address()})), commands::kSignOutUnreachable);
  EXPECT_TRUE(other->connected_names().empty()) << other->describe();
  EXPECT_TRUE(target->connected_names().empty()) << "no PIN, no session";
}

}  // namespace
