// The dispatcher frame over real clients of our host session server (127.0.0.1, the host
// tests' fake backend): names, the gate with its resolution of host and target, and
// reconnecting a host the agent used before. Calls go through the JSON-RPC front.
#include <gtest/gtest.h>

#include "schema_samples.hpp"
#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/client/client_fixture.hpp"
#include "zivara/mcp_core/catalogue.hpp"
#include "zivara/mcp_core/idem.hpp"

namespace {

using namespace wevi_test::mcp_core;
using nlohmann::json;

// The tools built so far.
// clang-format off
constexpr std::string_view kBuilt[] = {"wevi_list_devices", "wevi_connect",  "wevi_disconnect",
                                       "wevi_capabilities", "wevi_set_mode", "wevi_open_panel",
                                       "wevi_fs_list", "wevi_fs_stat", "wevi_fs_mkdir", "wevi_fs_delete",
                                       "wevi_fs_read_text", "wevi_fs_write_text", "wevi_fs_upload",
                                       "wevi_fs_download",
                                       "wevi_tunnel_open", "wevi_tunnel_list", "wevi_tunnel_close",
                                       "wevi_system_state", "wevi_clipboard_get", "wevi_clipboard_set",
                                       "wevi_ui_tree", "wevi_capture_displays"};
// clang-format on
// The tools that work without the encryption gate.
constexpr std::string_view kUngated[] = {"wevi_list_devices", "wevi_connect",    "wevi_disconnect", "wevi_capabilities",
                                         "wevi_set_mode",     "wevi_open_panel", "wevi_tunnel_list"};

wevi_proto::ZivaraTargetSummary display(std::string id, std::uint32_t w, std::uint32_t h) {
  auto t = wevi_test::client::target(std::move(id));
  t.resolution = {w, h};
  return t;
}

class DispatcherTest : public wevi_test::client::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    backend_->set_targets({display("display-0", 1920, 1080), display("display-1", 1280, 1024)});
    start();
  }
  mc::ClientHandle connected() {
    auto c = connect(*backend_->pin);
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }
  // Connects through the fake backend's PIN, as an application would for a paired host.
  void connect_on_demand() {
    host->set_connect([this](std::string) -> asio::awaitable<TestHost::ConnectResult> {
      auto c = co_await wevi_zivara::client::connect_with_account(args(*backend_->pin), context());
      if (!c) co_return std::unexpected(mc::McpStructuredError::from_backend_err(c.error(), false));
      co_return *c;
    });
  }
  json call(const std::string& name, json arguments) {
    return call_tool(runtime_, *engine, name, std::move(arguments));
  }
  json error_of(const std::string& name, json arguments) { return error_content(call(name, std::move(arguments))); }
  std::uint64_t epoch(const std::string& host_id) {
    return engine->effective_triad_and_lease(host_id, false).first.epoch;
  }

  wevi_test::TempDir dir;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(dir.path());
  std::shared_ptr<mc::McpAdapterEngine> engine = mc::McpAdapterEngine::create(host);
};

json refusal(const std::string& code, const std::string& message, bool retryable = false) {
  return json{{"code", code}, {"dirty", false}, {"message", message}, {"retryable", retryable}};
}

TEST_F(DispatcherTest, UnknownNamesGetASuggestionOrNone) {
  struct Case {
    const char* name;
    std::optional<const char*> suggestion;
  } cases[] = {
      {"Wevi_connect", "wevi_connect"},
      {"wevi_conect", "wevi_connect"},
      {"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = call(c.name, json::object());
    const json& payload = result.at("structuredContent");
    if (c.suggestion) {
      EXPECT_EQ(payload.at("error").at("message"),
                std::string("unknown MCP tool '") + c.name + "'; did you mean '" + *c.suggestion + "'?");
      EXPECT_EQ(payload.at("error").at("details"), (json{{"did_you_mean", *c.suggestion}}));
      EXPECT_EQ(payload.at("did_you_mean"), *c.suggestion);
    } else {
      EXPECT_EQ(payload.at("error"), refusal("UNKNOWN_TOOL", std::string("unknown MCP tool '") + c.name + "'"));
    }
  }
  EXPECT_EQ(host->connects.load(), 0) << "an unknown name resolves nothing";
}

TEST_F(DispatcherTest, GatedToolsResolveFirstAndOthersAreNotBuiltYet) {
  std::size_t gated = 0;
  for (const auto name : mc::kMcpToolNames) {
    SCOPED_TRACE(name);
    const std::string n(name);
    const bool ungated = std::find(std::begin(kUngated), std::end(kUngated), name) != std::end(kUngated);
    EXPECT_EQ(mc::is_sensitive_or_mutating_mcp_tool(name), !ungated);
    if (std::find(std::begin(kBuilt), std::end(kBuilt), name) != std::end(kBuilt)) continue;
    if (ungated) {
      EXPECT_EQ(error_of(n, wevi_test::mcp_core::tool_arguments_sample(n)),
                refusal("CAPABILITY_UNSUPPORTED", "tool '" + n + "' is not available in this build"));
      continue;
    }
    ++gated;
    EXPECT_EQ(error_of(n, wevi_test::mcp_core::tool_arguments_sample(n)),
              refusal("HOST_NOT_CONNECTED",
                      "no remote host is currently connected; call wevi_list_devices and wevi_connect"));
  }
  EXPECT_EQ(gated, 19u);

  // With a live client the gate passes, binds the host and the tool's own answer comes.
  const auto client = connected();
  ASSERT_TRUE(client);
  host->add_client(client);
  const std::string& id = client->identity.host_id;
  const json view_only =
      refusal("MODE_VIEW_ONLY", "session is currently in 'view' mode; call wevi_set_mode with mode='operate' first");
  const json steps = json::array({{{"kind", "wait"}, {"ms", 5}}});
  EXPECT_EQ(error_of("wevi_action_sequence", {{"steps", steps}}), view_only);
  EXPECT_EQ(engine->last_bound_host(), id);
  EXPECT_TRUE(engine->has_active_bound_session(id));
  EXPECT_EQ(error_of("wevi_action_sequence", {{"target_id", " nope "}, {"steps", steps}}),
            refusal("TARGET_NOT_FOUND", "target 'nope' not found on host '" + id + "'"));
  for (const json& absent : {json{{"host_id", "   "}}, json{{"target_id", ""}}}) {
    json args = absent;
    args["steps"] = steps;
    EXPECT_EQ(error_of("wevi_action_sequence", args), view_only) << absent.dump();
  }
  EXPECT_EQ(
      error_of("wevi_action_sequence", {{"host_id", " " + id + " "}, {"target_id", "display-1"}, {"steps", steps}}),
      view_only);
  EXPECT_EQ(error_of("wevi_action_sequence", {{"host_id", "other-host"}, {"steps", steps}}),
            refusal("HOST_NOT_CONNECTED", "host 'other-host' is not connected; call wevi_connect first"));
  client->disconnect();
}

TEST_F(DispatcherTest, ResolutionAmongSeveralClients) {
  const auto a = connected();
  const auto b = connected();
  ASSERT_TRUE(a && b);
  host->add_client(a);
  host->add_client(b);
  EXPECT_EQ(error_of("wevi_term_list", json::object()),
            refusal("AMBIGUOUS_HOST", "multiple hosts are connected; specify 'host_id' explicitly"));
  // One of them dropped: the live one is used without error.
  a->disconnect();
  ASSERT_TRUE(wevi_test::host::eventually([&] { return !a->is_connected(); }));
  // (The answer is the host's: its terminals are off.)
  EXPECT_EQ(error_of("wevi_term_list", json::object()).at("code"), "PERM_TERMINAL_DISABLED");
  b->disconnect();
}

TEST_F(DispatcherTest, HostWithoutTargets) {
  backend_->set_targets({});
  const auto client = connected();
  ASSERT_TRUE(client);
  host->add_client(client);
  EXPECT_EQ(error_of("wevi_clipboard_get", json::object()),
            refusal("TARGET_NOT_FOUND", "host '" + client->identity.host_id + "' exposed zero targets"));
  // The host is bound all the same.
  EXPECT_EQ(engine->last_bound_host(), client->identity.host_id);
  client->disconnect();
}

TEST_F(DispatcherTest, LastBoundHostIsReconnectedUntilUnbound) {
  const auto first = connected();
  ASSERT_TRUE(first);
  host->add_client(first);
  const std::string id = first->identity.host_id;
  // A call that reaches the host answers EXECUTION_FAILED: the fake backend keeps no telemetry.
  ASSERT_EQ(error_of("wevi_system_state", json::object()).at("code"), "EXECUTION_FAILED");
  first->disconnect();
  ASSERT_TRUE(wevi_test::host::eventually([&] { return !first->is_connected(); }));

  // No connect available: the call names no host.
  EXPECT_EQ(
      error_of("wevi_system_state", json::object()),
      refusal("HOST_NOT_CONNECTED", "no remote host is currently connected; call wevi_list_devices and wevi_connect"));
  EXPECT_EQ(host->connects.load(), 1);
  connect_on_demand();
  const auto before = epoch(id);
  EXPECT_EQ(error_of("wevi_system_state", json::object()).at("code"), "EXECUTION_FAILED");
  EXPECT_EQ(host->connects.load(), 2);
  EXPECT_EQ(epoch(id), before + 1) << "a reconnect raises the epoch";
  const auto again = host->get_connected_client(id);
  ASSERT_TRUE(again);
  EXPECT_NE(again, first);
  // Live now: no further connect.
  EXPECT_EQ(error_of("wevi_system_state", {{"host_id", id}}).at("code"), "EXECUTION_FAILED");
  EXPECT_EQ(host->connects.load(), 2);

  again->disconnect();
  ASSERT_TRUE(wevi_test::host::eventually([&] { return !again->is_connected(); }));
  engine->unmark_host_bound(id);
  EXPECT_FALSE(engine->has_active_bound_session(id));
  EXPECT_EQ(error_of("wevi_system_state", json::object()).at("code"), "HOST_NOT_CONNECTED");
  EXPECT_EQ(host->connects.load(), 2) << "an unbound host is not reconnected";
  // Named, it is connected again.
  EXPECT_EQ(error_of("wevi_system_state", {{"host_id", id}}).at("code"), "EXECUTION_FAILED");
  EXPECT_EQ(host->connects.load(), 3);
  for (const auto& c : host->list_connected_clients()) c->disconnect();
}

TEST_F(DispatcherTest, ChangedTargetResolutionRaisesTheEpochOnce) {
  const auto first = connected();
  ASSERT_TRUE(first);
  host->add_client(first);
  const std::string id = first->identity.host_id;
  ASSERT_EQ(error_of("wevi_screen_capture", json::object()).at("code"), "MCP_SCOPE_DENIED");
  const auto recorded = epoch(id);
  ASSERT_EQ(error_of("wevi_screen_capture", json::object()).at("code"), "MCP_SCOPE_DENIED");
  EXPECT_EQ(epoch(id), recorded) << "the same resolution changes nothing";
  // The first sight of another target records it without a bump.
  ASSERT_EQ(error_of("wevi_screen_capture", {{"target_id", "display-1"}}).at("code"), "MCP_SCOPE_DENIED");
  EXPECT_EQ(epoch(id), recorded);

  // The host's display changes size; a new session reports it.
  first->disconnect();
  ASSERT_TRUE(wevi_test::host::eventually([&] { return !first->is_connected(); }));
  backend_->set_targets({display("display-0", 2560, 1440), display("display-1", 1280, 1024)});
  const auto second = connected();
  ASSERT_TRUE(second);
  host->add_client(second);
  ASSERT_EQ(error_of("wevi_screen_capture", json::object()).at("code"), "MCP_SCOPE_DENIED");
  EXPECT_EQ(epoch(id), recorded + 1);
  ASSERT_EQ(error_of("wevi_screen_capture", json::object()).at("code"), "MCP_SCOPE_DENIED");
  ASSERT_EQ(error_of("wevi_screen_capture", {{"target_id", "display-1"}}).at("code"), "MCP_SCOPE_DENIED");
  EXPECT_EQ(epoch(id), recorded + 1);
  second->disconnect();
}

}  // namespace
