// The host's security options: the PIN and its strength rule, the dynamic
// token, the switches stored as given, launch at login, approvals (our
// controller offering no credential to this host: asked or not as the
// approval switch says).
#include "settings_test.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "app/autostart/autostart.hpp"
#include "proto/event/error_texts.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/client/pending_auth.hpp"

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
  EXPECT_FALSE(view.at("manual_approval_enabled").get<bool>()) << "the view shows the switch as stored";
  EXPECT_FALSE(host.allows_manual_approval());
  EXPECT_TRUE(status("resolve_incoming_control_approval", {{"requestId", "no-such"}, {"approved", true}})
                  .at("pending_approval")
                  .is_null());
}

// Our controller, offering no credential, against this host with hosting on:
// whether the person at this computer is asked follows the approval switch as
// the settings command leaves it.
TEST_F(HostSecurity, TheApprovalSwitchDecidesWhetherAControllerWithoutACredentialIsOfferedThePrompt) {
  (void)status("set_agent_security_options", {{"dynamicTokenEnabled", true}});
  const std::uint16_t port = status("resume_agent_hosting").at("wrp_port");
  ASSERT_NE(port, 0);
  namespace cl = wevi_zivara::client;
  struct Case {
    std::string name;
    bool approval, access_code;
    // The notice the controller gets while the host waits; none: refused at once.
    std::optional<bool> prompt_offered;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"approval on", true, true, true, ""},
      {"approval off, the access code still accepted", false, true, false, ""},
      {"approval off and no credential of any kind", false, false, std::nullopt,
       wevi_proto::event::handshake_error_text("zivara_control_disabled",
                                               wevi_proto::event::message::kControlDisabled)},
      {"approval on and no credential of any kind", true, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)status("set_agent_security_options",
                 {{"manualApprovalEnabled", c.approval}, {"dynamicTokenEnabled", c.access_code}});
    EXPECT_EQ(host_file().at("manual_approval_enabled").get<bool>(), c.approval);
    const std::size_t seen = stage.event_count();
    cl::ConnectArgs args;
    args.address = "127.0.0.1:" + std::to_string(port);
    args.client_name = "Desk Visitor";
    args.client_platform = "linux";
    cl::ConnectContext ctx;
    ctx.attempt_id = "att_switch";
    auto connect = asio::co_spawn(asio::make_strand(stage.runtime().executor()),
                                  cl::connect_with_account(std::move(args), std::move(ctx)), asio::use_future);
    if (c.prompt_offered) {
      const auto notice = stage.wait_event("zivara-auth-pending", seen);
      ASSERT_TRUE(notice);
      EXPECT_EQ(notice->payload.at("manual_approval_active").get<bool>(), *c.prompt_offered);
      EXPECT_EQ(notice->payload.at("credential_accepted").get<bool>(), c.access_code);
      const json pending = status("get_agent_host_status").at("pending_approval");
      if (*c.prompt_offered) {
        ASSERT_TRUE(pending.is_object()) << pending.dump();
        EXPECT_EQ(pending.at("client_name"), "Desk Visitor");
        EXPECT_EQ(pending.at("request_id"), notice->payload.at("request_id"));
      } else {
        EXPECT_TRUE(pending.is_null()) << "nobody here is asked: " << pending.dump();
      }
      EXPECT_TRUE(cl::cancel_pending_auth("att_switch", std::nullopt));
    }
    ASSERT_EQ(connect.wait_for(ConnectStage::kAnswerLimit), std::future_status::ready);
    const auto client = connect.get();
    ASSERT_FALSE(client) << "let in without a credential or an answer";
    EXPECT_EQ(client.error(), c.refusal.empty() ? std::string(cl::text::kCancelled) : c.refusal);
    EXPECT_TRUE(wevi_test::wait_until([&] { return status("get_agent_host_status").at("pending_approval").is_null(); }))
        << "a withdrawn request leaves no prompt behind";
  }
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
