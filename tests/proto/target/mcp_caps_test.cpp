// MCP capabilities: the record's forms, what a Linux host publishes, and the
// controller's scope check texts.
#include "proto/target/mcp_caps.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

const Obj kPermissions = {{"mcp_allowed", "true"},          {"allow_terminal_exec", "false"},
                          {"allow_file_read", "true"},      {"allow_file_write", "false"},
                          {"allow_screen_capture", "true"}, {"allow_gui_input", "false"}};

TEST(McpTargetCapabilities, HintLeftOutWhenAbsentAndKeptWhenEmpty) {
  McpTargetCapabilities m;
  m.mcp_allowed = true;
  m.supports_a11y_tree = true;
  EXPECT_EQ(json::write_text(m),
            R"({"mcp_allowed":true,"allow_terminal_exec":false,"allow_file_read":false,"allow_file_write":false,)"
            R"("allow_screen_capture":false,"allow_gui_input":false,"supports_input_ack":false,)"
            R"("supports_a11y_tree":true,"supports_system_lock":false,"supports_unlock_channel":false,)"
            R"("supports_action_sequence":false})");
  expect_round_trips(m);
  m.missing_permissions_hint = "";
  EXPECT_NE(json::write_text(m).find(R"(,"missing_permissions_hint":""})"), std::string::npos);
  expect_round_trips(m);
  EXPECT_NE(json::debug_text(m).find("missing_permissions_hint: Some(\"\") }"), std::string::npos);
}

TEST(McpTargetCapabilities, ReaderTable) {
  auto six = read_both<McpTargetCapabilities>(kPermissions.text());
  ASSERT_TRUE(six);
  EXPECT_FALSE(six->supports_input_ack || six->supports_a11y_tree || six->supports_system_lock ||
               six->supports_unlock_channel || six->supports_action_sequence);
  EXPECT_FALSE(six->missing_permissions_hint);
  EXPECT_EQ(read_both<McpTargetCapabilities>(kPermissions.array(6)), *six);
  EXPECT_EQ(read_both<McpTargetCapabilities>(kPermissions.set("missing_permissions_hint", "null").text()), *six);

  expect_outcomes<McpTargetCapabilities>({
      {kPermissions.drop("allow_file_write").drop("allow_gui_input").text(), "missing field `allow_file_write`"},
      {kPermissions.set("supports_input_ack", "null").text(), "invalid type: null, expected a boolean"},
      {kPermissions.set("mcp_allowed", "null").text(), "invalid type: null, expected a boolean"},
      {kPermissions.set("missing_permissions_hint", "null").add("missing_permissions_hint", R"("x")").text(),
       "duplicate field `missing_permissions_hint`"},
      {kPermissions.set("missing_permissions_hint", "7").text(), "invalid type: integer `7`, expected a string"},
      {kPermissions.array(5), "invalid length 5, expected struct McpTargetCapabilities with 12 elements"},
      {"[true,true,true,true,true,true,true,true,true,true,true,\"h\"]", "ok"},
      {"[true,true,true,true,true,true,true,true,true,true,true,\"h\",true]", "trailing characters"},
      {"\"all\"", "invalid type: string \"all\", expected struct McpTargetCapabilities"},
  });
}

constexpr std::string_view kBothMissing =
    "Linux desktop: screen capture inactive (install libX11 or grim); GUI input unavailable (grant /dev/uinput via "
    "`sudo usermod -aG input $USER` and re-login, or install libxtst6 / ydotool) (Zivara Terminal & File Transfer "
    "remain available)";
constexpr std::string_view kGuiMissing =
    "Linux desktop: GUI input unavailable (grant /dev/uinput via `sudo usermod -aG input $USER` and re-login, or "
    "install libxtst6 / ydotool) (Zivara Terminal & File Transfer remain available)";
constexpr std::string_view kCaptureMissing =
    "Linux desktop: screen capture inactive (install libX11 or grim) (Zivara Terminal & File Transfer remain "
    "available)";

TEST(LinuxHostMcpCapabilities, SettingsCombinedWithTheProbes) {
  const McpOwnerSettings all{true, true, true, true, true, true};
  const McpOwnerSettings none{};
  struct Row {
    McpOwnerSettings settings;
    bool capture, gui;
    bool allow_capture, allow_gui;
    std::optional<std::string_view> hint;
  };
  const Row rows[] = {
      {all, true, true, true, true, std::nullopt},      {all, true, false, true, false, kGuiMissing},
      {all, false, true, false, true, kCaptureMissing}, {all, false, false, false, false, kBothMissing},
      {none, true, true, false, false, std::nullopt},   {none, false, false, false, false, kBothMissing},
  };
  for (const Row& r : rows) {
    const auto m = linux_host_mcp_capabilities(r.settings, r.capture, r.gui);
    SCOPED_TRACE(json::debug_text(m));
    EXPECT_EQ(m.mcp_allowed, r.settings.mcp_allowed);
    EXPECT_EQ(m.allow_terminal_exec, r.settings.allow_terminal_exec);
    EXPECT_EQ(m.allow_file_read, r.settings.allow_file_read);
    EXPECT_EQ(m.allow_file_write, r.settings.allow_file_write);
    EXPECT_EQ(m.allow_screen_capture, r.allow_capture);
    EXPECT_EQ(m.allow_gui_input, r.allow_gui);
    EXPECT_TRUE(m.supports_input_ack);
    EXPECT_FALSE(m.supports_a11y_tree);
    EXPECT_FALSE(m.supports_system_lock);
    EXPECT_FALSE(m.supports_unlock_channel);
    EXPECT_EQ(m.supports_action_sequence, r.gui);
    EXPECT_EQ(m.missing_permissions_hint, r.hint);
  }
}

std::string scope_outcome(const std::optional<McpTargetCapabilities>& mcp, std::string_view scope) {
  auto r = check_mcp_scope(mcp, scope);
  return r ? "pass" : r.error().code + ": " + r.error().message;
}

TEST(McpScopeCheck, Texts) {
  const std::string_view scopes[] = {"terminal_exec", "file_read", "file_write", "screen_capture", "gui_input",
                                     "clipboard",     ""};
  for (std::string_view s : scopes) EXPECT_EQ(scope_outcome(std::nullopt, s), "pass") << s;

  McpTargetCapabilities off;
  off.allow_file_read = true;
  for (std::string_view s : scopes)
    EXPECT_EQ(scope_outcome(off, s),
              "MCP_SCOPE_DENIED: controlled host has not enabled AI MCP control in Settings & security")
        << s;

  const auto on = read_both<McpTargetCapabilities>(kPermissions.text());
  ASSERT_TRUE(on);
  EXPECT_EQ(scope_outcome(*on, "file_write"),
            "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'file_write'");
  EXPECT_EQ(scope_outcome(*on, "terminal_exec"),
            "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'terminal_exec'");
  EXPECT_EQ(scope_outcome(*on, "gui_input"),
            "MCP_SCOPE_DENIED: controlled host has not granted MCP permission 'gui_input'");
  EXPECT_EQ(scope_outcome(*on, "file_read"), "pass");
  EXPECT_EQ(scope_outcome(*on, "screen_capture"), "pass");
  EXPECT_EQ(scope_outcome(*on, "File_Write"), "pass");
  EXPECT_EQ(scope_outcome(*on, "clipboard"), "pass");
}

}  // namespace
}  // namespace wevi_proto::test
