// The gateway status and the user's switches without an engine, the known-device
// list over the state's sources, and the trusted panel in both forms.
#include "app/mcp/gateway_files.hpp"
#include "app/mcp/http_endpoint.hpp"
#include "app/mcp_gui/gateway_status.hpp"
#include "gui_fixture.hpp"
#include "support/temp_files.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace mcp_gui_test {
namespace {

using nlohmann::json;

TEST_F(GuiHostTest, StatusWithoutEndpointNamesTheDefaultPortAndMakesTheToken) {
  ASSERT_FALSE(fs::exists(data() / ".mcp_token"));
  const auto s = mcp::get_mcp_gateway_status(*state_);
  const std::string token = wevi_test::file_text(data() / ".mcp_token");
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.http_url, "http://127.0.0.1:17581/mcp");
  EXPECT_EQ(s.tool_count, 41u);
  const json http = json::parse(s.http_config_json);
  EXPECT_EQ(http["mcpServers"]["wevi-remote"]["url"], "http://127.0.0.1:17581/mcp");
  EXPECT_EQ(http["mcpServers"]["wevi-remote"]["headers"]["Authorization"], "Bearer " + token);
  EXPECT_NE(s.http_config_json.find("\n  \"mcpServers\""), std::string::npos);  // two-space pretty form
  const json stdio = json::parse(s.stdio_config_json);
  EXPECT_EQ(stdio["mcpServers"]["wevi-remote"]["args"], json::array({"--mcp"}));
  EXPECT_TRUE(stdio["mcpServers"]["wevi-remote"]["command"].get<std::string>().ends_with("test_app_mcp_gui"));

  const std::string text = mcp::gateway_status_json_text(s);
  EXPECT_LT(text.find("\"running\""), text.find("\"port\""));
  EXPECT_LT(text.find("\"tool_count\""), text.find("\"allow_agent_operate\""));
  EXPECT_LT(text.find("\"stdio_config_json\""), text.find("\"http_config_json\""));
}

TEST_F(GuiHostTest, StatusRunsOnlyWithAPortAndTheGatewayOn) {
  state_->mcp_http_port = 17599;
  mcp::mcp_gateway_policy_loaded() = true;
  mcp::mcp_gateway_enabled() = true;
  auto s = mcp::get_mcp_gateway_status(*state_);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.http_url, "http://127.0.0.1:17599/mcp");
  mcp::mcp_gateway_enabled() = false;
  s = mcp::get_mcp_gateway_status(*state_);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.port, 17599);
  mcp::mcp_gateway_enabled() = true;
}

TEST_F(GuiHostTest, SwitchesWithoutAnEngineAreStoredForIt) {
  auto s = mcp::set_mcp_allow_operate(false, *state_);
  EXPECT_FALSE(s.allow_agent_operate);
  EXPECT_FALSE(wevi_zivara::vault::load_mcp_local_policy(data()).allow_agent_operate);
  EXPECT_FALSE(mcp::get_mcp_gateway_status(*state_).allow_agent_operate);
  EXPECT_TRUE(mcp::set_mcp_allow_operate(true, *state_).allow_agent_operate);

  auto triad = mcp::set_mcp_human_pause(" __global__ ", true, *state_);
  EXPECT_TRUE(triad.paused);
  EXPECT_EQ(triad.epoch, 1u);
  EXPECT_TRUE(wevi_zivara::vault::load_mcp_local_policy(data()).global_paused);

  // A host's pause needs an engine: nothing was paused.
  triad = mcp::set_mcp_human_pause("host-1", true, *state_);
  EXPECT_FALSE(triad.paused);
  EXPECT_EQ(triad.to_json(), (json{{"epoch", 1}, {"holder", "none"}, {"mode", "view"}, {"paused", false}}));
  EXPECT_TRUE(mcp::get_mcp_control_states(*state_).empty());
}

TEST_F(GuiHostTest, KnownDevicesFirstRowPerHostInSourceOrder) {
  add_bookmark({"b-1", "Bookmarked", "10.0.0.9:17582", "123456", std::nullopt});
  add_bookmark({"own", "Twice", "10.0.0.8:17582", std::nullopt, "ab"});
  wevi_test::write_file(
      data() / "mesh_peers_cache.json",
      json::array({json{{"device_id", "b-1"}, {"display_name", "Dup"}}, json{{"device_id", 7}, {"host_id", "numeric"}},
                   json{{"host_id", "cached"}}, json{{"device_id", state_->device_id}},
                   json{{"device_id", "nullname"}, {"display_name", nullptr}, {"host_name", "h"}, {"os_platform", ""}}})
          .dump());
  const auto rows = host_->list_known_devices();
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["host_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"b-1", "own", "cached", "nullname"}));
  EXPECT_EQ(rows[0]["source"], "saved_bookmark");
  EXPECT_EQ(rows[0]["has_saved_credential"], true);
  EXPECT_EQ(rows[1]["has_pinned_host_key"], true);
  EXPECT_EQ(rows[2], (json{{"connected", false},
                           {"host_id", "cached"},
                           {"host_name", "cached"},
                           {"lan_addrs", json::array()},
                           {"online", false},
                           {"platform", "unknown"},
                           {"requires_pin", false},
                           {"source", "cloud_mesh_cache"},
                           {"targets", json::array()}}));
  EXPECT_EQ(rows[3]["host_name"], "nullname");
  EXPECT_EQ(rows[3]["platform"], "");

  // An object instead of an array adds nothing.
  wevi_test::write_file(data() / "mesh_peers_cache.json", R"({"device_id":"x"})");
  EXPECT_EQ(host_->list_known_devices().size(), 2u);
}

TEST_F(GuiHostTest, ConnectedSessionAndLeaseRows) {
  auto& host = start_host();
  add_bookmark(host.bookmark());
  ASSERT_TRUE(connect(host.host_id));
  auto rows = host_->list_known_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["connected"], true);
  EXPECT_EQ(rows[0]["online"], true);
  EXPECT_FALSE(rows[0].contains("source"));
  ASSERT_TRUE(host_->disconnect_device(host.host_id));
  (void)state_->bookmarks.with([](auto& list) { list.clear(); });
  rows = host_->list_known_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["source"], "authorized_session_lease");
  EXPECT_EQ(rows[0]["addr"], host.address());
  EXPECT_EQ(rows[0]["has_saved_credential"], true);
}

TEST_F(GuiHostTest, TrustedPanelNeedsTheApplication) {
  const auto refused = host_->open_trusted_ui_panel("pin_auth", "h");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Wevi Zivara GUI is not currently open; please launch Wevi Zivara to complete interactive pairing");

  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> sections;
  mcp::TrustedUi ui;
  ui.emit = [&](std::string_view e, const std::string& payload) { events.emplace_back(e, payload); };
  ui.show_main_window = [&](std::string section) { sections.push_back(std::move(section)); };
  auto app = mcp::GuiMcpBackendHost::application(state_, ui);
  EXPECT_EQ(app->open_trusted_ui_panel("permissions", std::nullopt),
            "Focused Wevi Zivara window on 'permissions' panel for human authorization");
  EXPECT_EQ(*app->open_trusted_ui_panel("pin_auth", "h-2"),
            "Focused Wevi Zivara window on 'pin_auth' panel for human authorization");
  EXPECT_EQ(*app->open_trusted_ui_panel("terminal", std::nullopt),
            "Focused Wevi Zivara window on 'terminal' panel for human authorization");
  EXPECT_EQ(sections, (std::vector<std::string>{"settings", "devices", "terminal"}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "mcp-request-panel");
  EXPECT_EQ(json::parse(events[0].second), (json{{"host_id", nullptr}, {"panel", "permissions"}}));
  EXPECT_EQ(json::parse(events[1].second), (json{{"host_id", "h-2"}, {"panel", "pin_auth"}}));
}

TEST_F(GuiHostTest, DisconnectOfAnUnknownHostSucceeds) { EXPECT_TRUE(host_->disconnect_device("nobody")); }

}  // namespace
}  // namespace mcp_gui_test

namespace mcp_gui_test {
namespace {

// The three commands through the dispatcher, as the UI calls them.
TEST_F(GuiHostTest, GatewayCommandsThroughTheDispatcher) {
  ipc::Dispatcher d(runtime_.executor());
  d.manage_state(state_);
  ASSERT_TRUE(mcp::install_gateway_adapters(d));
  auto call = [&](const char* command, const char* args) {
    std::optional<ipc::Answer> got;
    ipc::Invoke inv;
    inv.command = command;
    inv.payload = ipc::Payload::from_json(args);
    inv.reply = ipc::Reply([&](ipc::Answer a) { got = std::move(a); });
    EXPECT_TRUE(d.dispatch(inv));
    return got ? got->text : std::string("no answer");
  };
  const std::string status = call("get_mcp_gateway_status", "{}");
  EXPECT_TRUE(status.starts_with(R"({"running":false,"port":0,"http_url":"http://127.0.0.1:17581/mcp",)")) << status;
  EXPECT_NE(call("set_mcp_allow_operate", R"({"allow":false})").find(R"("allow_agent_operate":false)"),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(call("set_mcp_human_pause", R"({"hostId":"*","paused":true})")),
            (nlohmann::json{{"epoch", 1}, {"holder", "none"}, {"mode", "view"}, {"paused", true}}));
}

}  // namespace
}  // namespace mcp_gui_test
