// Sign-in, password and profile bodies of the cloud account API.
#include <gtest/gtest.h>

#include "proto/account_login/login.hpp"
#include "proto/account_login/password.hpp"
#include "proto/account_login/profile.hpp"
#include "proto/cloud/support.hpp"

namespace {

using namespace wevi_proto::cloud;
using test::outcome;
using wevi_proto::json::write_text;

constexpr std::string_view kLease =
    R"({"lease_id":"L","user_id":"u","email":"e","device_id":"d","node_kind":"linux_desktop","display_name":"n","os_platform":"linux","public_key_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";

std::string with_lease(std::string_view head, std::string_view tail = "}") {
  return std::string(head) + std::string(kLease) + std::string(tail);
}

CloudDeviceFields this_device() {
  CloudDeviceFields d;
  d.device_id = "dev-1";
  d.device_name = "desk";
  d.os_platform = "linux";
  d.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  d.public_key_hex = std::string(64, 'a');
  return d;
}

TEST(CloudRequests, DeviceFieldsFollowTheirRecordsOwnKeys) {
  CloudLoginRequest login;
  static_cast<CloudDeviceFields&>(login) = this_device();
  login.email = "a@b.c";
  login.password = "pw\"1";
  const std::string keys =
      R"("device_id":"dev-1","device_name":"desk","os_platform":"linux","node_kind":"linux_desktop",)";
  const std::string key_hex = R"("public_key_hex":")" + std::string(64, 'a') + "\"";
  EXPECT_EQ(write_text(login), R"({"email":"a@b.c","password":"pw\"1",)" + keys + key_hex + "}");

  CloudRegisterRequest reg;
  static_cast<CloudDeviceFields&>(reg) = this_device();
  reg.apk_flavor = wevi_proto::AndroidApkFlavor::Full;
  reg.email = "a@b.c";
  reg.password = "pw";
  reg.display_name = "阿";
  EXPECT_EQ(write_text(reg), R"({"email":"a@b.c","password":"pw","display_name":"阿",)" + keys +
                                 R"("apk_flavor":"full",)" + key_hex + "}");
  // Passwords stay out of the debug form.
  EXPECT_EQ(wevi_proto::json::debug_text(login).find("pw"), std::string::npos);

  EXPECT_EQ(write_text(CloudRefreshRequest{"r-tok", "dev-1"}), R"({"refresh_token":"r-tok","device_id":"dev-1"})");
  EXPECT_EQ(write_text(CloudUpdateProfileRequest{}), "{}");
  EXPECT_EQ(write_text(CloudUpdateProfileRequest{"新名字", std::nullopt}), R"({"display_name":"新名字"})");
  EXPECT_EQ(write_text(CloudUpdateProfileRequest{std::nullopt, ""}), R"({"avatar":""})");
  EXPECT_EQ(write_text(CloudChangePasswordRequest{"old", "new"}), R"({"current_password":"old","new_password":"new"})");
  EXPECT_EQ(write_text(CloudForgotPasswordRequest{"a@b.c", "zh-CN"}), R"({"email":"a@b.c","locale":"zh-CN"})");
  EXPECT_EQ(write_text(CloudResetPasswordRequest{"a@b.c", "123456", "n"}),
            R"({"email":"a@b.c","code":"123456","new_password":"n"})");
  EXPECT_EQ(write_text(CloudDeleteAccountRequest{"pw"}), R"({"password":"pw"})");
  EXPECT_EQ(write_text(CloudZivaraDeviceSignOutRequest{"linux"}), R"({"caller_platform":"linux"})");
}

TEST(CloudLoginResponse, Reader) {
  const std::string full = with_lease(
      R"({"user_id":"u","email":"e","display_name":"n","avatar":"","access_token":"at","refresh_token":"","lease":)");
  const std::pair<std::string, std::string> cases[] = {
      {with_lease(R"({"lease":)", R"(,"access_token":"at","display_name":"n","email":"e","user_id":"u","x":null})"),
       "ok " + full},
      {with_lease(R"(["u","e","n","","at","",)", "]"), "ok " + full},
      {R"(["u","e","n"])", "invalid length 4, expected struct CloudLoginResponse with 7 elements at line 1 column 13"},
      {with_lease(R"({"user_id":"u","email":"e","display_name":"n","avatar":null,"access_token":"at","lease":)"),
       "invalid type: null, expected a string at line 1 column 59"},
      {R"({"user_id":"u","email":"e","display_name":"n","access_token":"at"})",
       "missing field `lease` at line 1 column 66"},
      {R"({"user_id":"u","email":"e","display_name":"n","access_token":"at","lease":null})",
       "invalid type: null, expected struct DeviceMeshLease at line 1 column 78"},
      {R"({"user_id":"u","email":"e","display_name":"n","access_token":"at","lease":{"lease_id":"L"}})",
       "missing field `user_id` at line 1 column 90"},
      {R"({"user_id":"u","user_id":"u"})", "duplicate field `user_id` at line 1 column 24"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<CloudLoginResponse>(text), want) << text;

  const auto login = wevi_proto::json::read_text<CloudLoginResponse>(full);
  ASSERT_TRUE(login);
  const std::string debug = wevi_proto::json::debug_text(*login);
  EXPECT_NE(debug.find("access_token: <redacted>, refresh_token: \"\""), std::string::npos) << debug;
}

TEST(CloudProfileReplies, Readers) {
  const std::pair<std::string, std::string> profiles[] = {
      {R"({"user_id":"u","email":"e","display_name":"n","updated_at_ms":0,"x":[1]})",
       R"(ok {"user_id":"u","email":"e","display_name":"n","avatar":"","updated_at_ms":0})"},
      {R"(["u","e","n","",5])", R"(ok {"user_id":"u","email":"e","display_name":"n","avatar":"","updated_at_ms":5})"},
      {R"(["u","e","n"])",
       "invalid length 4, expected struct CloudUserProfileResponse with 5 elements at line 1 column 13"},
      {R"(["u","e","n",""])",
       "invalid length 4, expected struct CloudUserProfileResponse with 5 elements at line 1 column 16"},
      {R"(["u","e"])", "invalid length 2, expected struct CloudUserProfileResponse with 5 elements at line 1 column 9"},
      {R"({"user_id":"u","email":"e","display_name":"n","avatar":null,"updated_at_ms":0})",
       "invalid type: null, expected a string at line 1 column 59"},
      {R"({"user_id":"u","email":"e","display_name":"n"})", "missing field `updated_at_ms` at line 1 column 46"},
      {R"({"user_id":"u","email":"e","display_name":"n","updated_at_ms":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 64"},
      {R"({"user_id":"u","email":"e","display_name":"n","updated_at_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 65"},
      {R"({"user_id":"a","user_id":"b"})", "duplicate field `user_id` at line 1 column 24"},
      {R"("u")", "invalid type: string \"u\", expected struct CloudUserProfileResponse at line 1 column 3"},
      {R"({"user_id":"u","email":"e","display_name":"n","updated_at_ms":0} {})",
       "trailing characters at line 1 column 66"},
  };
  for (const auto& [text, want] : profiles) EXPECT_EQ(outcome<CloudUserProfileResponse>(text), want) << text;

  const std::pair<std::string, std::string> refreshes[] = {
      {with_lease(R"({"user_id":"u","lease":)"),
       with_lease(R"(ok {"user_id":"u","display_name":null,"avatar":null,"lease":)")},
      {with_lease(R"({"user_id":"u","display_name":null,"avatar":null,"lease":)"),
       with_lease(R"(ok {"user_id":"u","display_name":null,"avatar":null,"lease":)")},
      {with_lease(R"({"user_id":"u","display_name":"  ","avatar":"","lease":)"),
       with_lease(R"(ok {"user_id":"u","display_name":"  ","avatar":"","lease":)")},
      {R"({"user_id":"u"})", "missing field `lease` at line 1 column 15"},
      {R"({"user_id":"u","lease":null})", "invalid type: null, expected struct DeviceMeshLease at line 1 column 27"},
      {with_lease(R"(["u","","",)", "]"),
       "invalid type: sequence, expected struct CloudPolicyRefreshResponse at line 1 column 215"},
  };
  for (const auto& [text, want] : refreshes) EXPECT_EQ(outcome<CloudPolicyRefreshResponse>(text), want) << text;

  const std::pair<std::string_view, std::string_view> forgot[] = {
      {R"({"ok":true,"cooldown_secs":0})", R"(ok {"ok":true,"cooldown_secs":0})"},
      {R"({"ok":true,"cooldown_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"cooldown_secs":60})", "missing field `ok` at line 1 column 20"},
  };
  for (const auto& [text, want] : forgot) EXPECT_EQ(outcome<CloudForgotPasswordResponse>(text), want) << text;
}

TEST(DeviceTrustMode, NamesAreExact) {
  EXPECT_EQ(write_text(DeviceTrustMode::Temporary), R"("temporary")");
  EXPECT_EQ(wevi_proto::json::read_text<DeviceTrustMode>(R"({"trusted":null})"), DeviceTrustMode::Trusted);
  EXPECT_EQ(wevi_proto::json::read_text<DeviceTrustMode>(R"("Trusted")").error().to_string(),
            "unknown variant `Trusted`, expected one of `trusted`, `temporary` at line 1 column 9");
  EXPECT_EQ(wevi_proto::json::read_text<DeviceTrustMode>("null").error().to_string(),
            "invalid type: null, expected string or map at line 1 column 4");
}

}  // namespace
