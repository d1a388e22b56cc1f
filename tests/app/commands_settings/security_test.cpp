// The host's security options: the PIN and its strength rule, the dynamic
// token, the switches stored as given, launch at login, approvals.
#include "settings_test.hpp"

#include "app/autostart/autostart.hpp"

namespace {

using namespace wevi_test::settings_commands;

class HostSecurity : public SettingsTest {};

TEST_F(HostSecurity, PinStrengthRuleRefusesAndKeepsTheOldPin) {
  auto& host = *stage.state().agent_host;
  (void)status("set_agent_security_pin", {{"pin", "  Str0ng#Pin  "}});
  EXPECT_TRUE(host.verify_pin("Str0ng#Pin")) << "stored without the blanks";
  struct Case {
    std::string pin, error;
  };
  const std::vector<Case> cases = {
      {"ab1", "安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）"},
      {"  a1b2  ", "安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）"},
      {std::string(40, 'a') + std::string(25, '1'), "安全密码长度不能超过 64 位"},
      {"abcd 1234", "安全密码不能包含空白字符"},
      {"abcdefghij", "安全密码复杂度不足：请至少组合使用字母、数字或符号中的两种"},
      {"password123", "该安全密码属于常见弱口令，请更换为更高强度的密码"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(stage.call("set_agent_security_pin", {{"pin", c.pin}})), c.error) << c.pin;
    EXPECT_TRUE(host.verify_pin("Str0ng#Pin")) << c.pin;
  }
  const json view = status("set_agent_security_pin", {{"pin", "    "}});
  EXPECT_FALSE(host.has_static_pin()) << "blanks clear it without a strength check";
  EXPECT_TRUE(view.is_object());
}

TEST_F(HostSecurity, SwitchesAreStoredAsGiven) {
  (void)status("set_agent_terminal_and_mcp_options", json::object());
  const auto before = host_file();
  ASSERT_TRUE(before.contains("mcp_allowed")) << "persisted even without keys";
  (void)status("set_agent_terminal_and_mcp_options", json::object());
  auto after = host_file();
  EXPECT_EQ(after.at("mcp_allowed"), before.at("mcp_allowed")) << "no keys: nothing changed";
  (void)status(
      "set_agent_terminal_and_mcp_options",
      {{"mcpAllowed", false}, {"mcpAllowFileRead", true}, {"mcpAllowFileWrite", true}, {"allowZivaraTerminal", false}});
  after = host_file();
  EXPECT_FALSE(after.at("mcp_allowed").get<bool>());
  EXPECT_TRUE(after.at("mcp_allow_file_read").get<bool>());
  EXPECT_TRUE(after.at("mcp_allow_file_write").get<bool>());
  EXPECT_FALSE(after.at("allow_zivara_terminal").get<bool>());
  EXPECT_EQ(after.at("mcp_allow_gui_input"), before.at("mcp_allow_gui_input"));
}

TEST_F(HostSecurity, DynamicTokenAndManualApproval) {
  auto& host = *stage.state().agent_host;
  (void)status("set_agent_security_options", {{"dynamicTokenEnabled", false}});
  const auto now = wevi_zivara::rt::system_clock().unix_millis();
  json view = status("set_agent_security_options", {{"dynamicTokenEnabled", true}});
  ASSERT_TRUE(view.at("dynamic_token").is_string());
  const std::uint64_t expires = view.at("dynamic_token_expires_at_ms");
  EXPECT_GT(expires, now);
  EXPECT_LE(expires, wevi_zivara::rt::system_clock().unix_millis() + 300000);

  (void)status("set_agent_security_options", {{"dynamicTokenEnabled", false}});
  const std::string first = status("rotate_agent_dynamic_token").at("dynamic_token");
  EXPECT_TRUE(host_file().at("dynamic_token_enabled").get<bool>()) << "a rotation switches it on";
  EXPECT_TRUE(host.verify_pin_or_token(first));
  const std::string second = status("rotate_agent_dynamic_token").at("dynamic_token");
  EXPECT_NE(first, second);
  EXPECT_FALSE(host.verify_pin_or_token(first)) << "the rotated-out code is refused at once";
  EXPECT_TRUE(host.verify_pin_or_token(second));

  (void)status("set_agent_security_pin", {{"pin", "Str0ng#Pin"}});
  (void)status("resume_agent_hosting");
  view = status("set_agent_security_options", {{"manualApprovalEnabled", false}});
  EXPECT_FALSE(host_file().at("manual_approval_enabled").get<bool>());
  EXPECT_TRUE(view.at("manual_approval_enabled").get<bool>()) << "the view follows hosting, not the switch";
  EXPECT_TRUE(status("resolve_incoming_control_approval", {{"requestId", "no-such"}, {"approved", true}})
                  .at("pending_approval")
                  .is_null());
}

TEST_F(HostSecurity, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  const auto entry = stage.root() / "config" / "autostart" / "io.wevi.zivaraapp.desktop";
  (void)status("set_agent_host_preferences", {{"launchAtLogin", true}, {"closeToTray", false}});
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(wevi_zivara_app_lib::autostart::is_autostart_enabled());
  EXPECT_FALSE(host_file().at("close_to_tray").get<bool>());
  (void)status("set_agent_host_preferences", {{"launchAtLogin", false}, {"silentAutostart", false}});
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(host_file().at("silent_autostart").get<bool>());

  // A file where the folder should be: the entry cannot be written.
  std::filesystem::remove_all(stage.root() / "config");
  write_file(stage.root() / "config", "not a folder");
  const std::string refused =
      error_of(stage.call("set_agent_host_preferences", {{"launchAtLogin", true}, {"closeToTray", true}}));
  EXPECT_EQ(refused.find("failed to create autostart directory: "), 0u) << refused;
  EXPECT_FALSE(host_file().at("close_to_tray").get<bool>()) << "nothing else applied";
  EXPECT_FALSE(stage.state().agent_host->close_to_tray.load());
}

}  // namespace
