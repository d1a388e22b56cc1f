// The device and session tools built so far (device list, mode, panel, disconnect) over
// real clients of our host session server, called through the JSON-RPC front.
#include <gtest/gtest.h>

#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/client/client_fixture.hpp"
#include "zivara/vault_stores/mcp_audit_tail.hpp"

namespace {

using namespace wevi_test::mcp_core;
using nlohmann::json;

class DeviceToolsTest : public wevi_test::client::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    auto t = wevi_test::client::target("display-0");
    t.resolution = {1920, 1080};
    t.capabilities.terminal.emplace();
    t.capabilities.terminal->known_paths =
        wevi_proto::KnownUserPaths{"/home/u", "/home/u/Desktop", "/home/u/Downloads", std::nullopt, "/tmp"};
    backend_->set_targets({t});
    start();
  }
  mc::ClientHandle live() {
    auto c = connect(*backend_->pin);
    EXPECT_TRUE(c) << c.error();
    if (c) host->add_client(*c);
    return c ? *c : nullptr;
  }
  // Connects through the fake backend's PIN, as an application does for a paired host.
  void connect_on_demand() {
    host->set_connect([this](std::string wanted) -> asio::awaitable<TestHost::ConnectResult> {
      dialled.push_back(wanted);
      auto c = co_await wevi_zivara::client::connect_with_account(args(*backend_->pin), context());
      if (!c) co_return std::unexpected(mc::McpStructuredError::from_backend_err(c.error(), false));
      co_return *c;
    });
  }
  std::vector<std::string> dialled;
  json call(const std::string& name, json arguments) {
    return call_tool(runtime_, *engine, name, std::move(arguments));
  }
  json ok(const std::string& name, json arguments) { return ok_content(call(name, std::move(arguments))); }
  json error_of(const std::string& name, json arguments) { return error_content(call(name, std::move(arguments))); }

  wevi_test::TempDir dir;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(dir.path());
  std::shared_ptr<mc::McpAdapterEngine> engine = mc::McpAdapterEngine::create(host);
};

TEST_F(DeviceToolsTest, DeviceRows) {
  EXPECT_EQ(ok("wevi_list_devices", json::object()), json::parse(R"({"devices":[],"ok":true})"));
  const auto client = live();
  ASSERT_TRUE(client);
  const std::string id = client->identity.host_id;
  const json paths_b{{"home", "/b"}};
  host->set_devices({
      json{{"host_id", " " + id + " "}, {"host_name", "mine"}},
      json{{"host_name", "no id"},
           {"targets", json::array({json{{"capabilities", {{"terminal", {{"known_paths", nullptr}}}}}},
                                    json{{"capabilities", {{"terminal", {{"known_paths", paths_b}}}}}}})}},
      json{{"host_id", "offline"}, {"known_paths", "kept"}},
      json("not an object"),
  });
  ASSERT_TRUE(engine->apply_control_mode_and_lease(id, mc::McpControlMode::Background, 60'000, std::nullopt));
  const json devices = ok("wevi_list_devices", json::object()).at("devices");
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].at("connected"), true);
  EXPECT_EQ(devices[0].at("host_name"), "mine");
  EXPECT_EQ(devices[0].at("mode"), "background");
  EXPECT_TRUE(devices[0].at("mode_lease_remaining_ms").is_number());
  EXPECT_EQ(devices[0].at("session_state").at("holder"), "agent");
  EXPECT_EQ(devices[0].at("known_paths").at("home"), "/home/u");
  EXPECT_FALSE(devices[1].contains("connected"));
  EXPECT_EQ(devices[1].at("mode"), "view");
  EXPECT_EQ(devices[1].at("mode_lease_remaining_ms"), nullptr);
  EXPECT_EQ(devices[1].at("known_paths"), paths_b) << "the first target that reports them";
  EXPECT_FALSE(devices[2].contains("connected"));
  EXPECT_EQ(devices[2].at("known_paths"), "kept");
  EXPECT_EQ(devices[3], "not an object");
  EXPECT_EQ(host->connects.load(), 0) << "listing never dials";
  client->disconnect();
}

TEST_F(DeviceToolsTest, SetMode) {
  EXPECT_EQ(error_of("wevi_set_mode", {{"mode", "view"}}).at("code"), "HOST_NOT_CONNECTED");
  const auto client = live();
  ASSERT_TRUE(client);
  const std::string id = client->identity.host_id;
  // What the schema refuses, by the field.
  for (const auto& [args, field] : std::vector<std::pair<json, std::string>>{
           {json::object(), "mode"},
           {{{"mode", ""}}, "mode"},
           {{{"mode", "Operate"}}, "mode"},
           {{{"mode", " operate "}}, "mode"},
           {{{"mode", 3}}, "mode"},
           {{{"mode", "operate"}, {"fallback_mode", "operate"}}, "fallback_mode"},
           {{{"mode", "background"}, {"ttl_ms", 99}}, "ttl_ms"},
           {{{"mode", "background"}, {"ttl_ms", 1.5}}, "ttl_ms"},
       })
    EXPECT_EQ(error_of("wevi_set_mode", args).at("details"), (json{{"field", field}})) << args.dump();

  json r = ok("wevi_set_mode", {{"mode", "operate"}, {"ttl_ms", 100}});
  EXPECT_EQ(r.at("host_id"), id);
  EXPECT_EQ(r.at("mode"), "operate");
  ASSERT_TRUE(r.at("mode_lease_remaining_ms").is_number());
  EXPECT_LE(r.at("mode_lease_remaining_ms").get<std::uint64_t>(), 100u) << "a lease lasts 100 ms at least";
  EXPECT_GT(r.at("mode_lease_remaining_ms").get<std::uint64_t>(), 50u);
  EXPECT_EQ(r.at("session_state").at("fallback_mode"), "view");
  r = ok("wevi_set_mode", {{"mode", "background"}, {"ttl_ms", 5000}, {"fallback_mode", "background"}});
  EXPECT_EQ(r.at("session_state").at("fallback_mode"), "background");
  // View, or no length, removes the lease.
  EXPECT_EQ(ok("wevi_set_mode", {{"mode", "view"}, {"ttl_ms", 5000}}).at("mode_lease_remaining_ms"), nullptr);
  EXPECT_EQ(ok("wevi_set_mode", {{"mode", "background"}}).at("mode_lease_remaining_ms"), nullptr);
  EXPECT_EQ(engine->effective_triad_and_lease(id, false).first.mode, mc::McpControlMode::Background);

  engine->ui_set_allow_agent_operate(false);
  EXPECT_EQ(error_of("wevi_set_mode", {{"mode", "background"}}).at("code"), "PERM_VIEW_ONLY");
  EXPECT_EQ(ok("wevi_set_mode", {{"mode", "view"}}).at("mode"), "view");
  engine->ui_set_allow_agent_operate(true);
  engine->ui_set_human_pause(id, true);
  EXPECT_EQ(error_of("wevi_set_mode", {{"mode", "operate"}}).at("code"), "PAUSED_BY_HUMAN");
  const auto audit = wevi_zivara::vault::read_mcp_audit_tail(dir.path(), 200);
  const auto mode_calls = std::count_if(
      audit.begin(), audit.end(), [](const json& a) { return a.contains("tool") && a.at("tool") == "wevi_set_mode"; });
  EXPECT_EQ(mode_calls, 16) << "every mode call is audited";
  client->disconnect();
}

TEST_F(DeviceToolsTest, OpenPanel) {
  EXPECT_EQ(error_of("wevi_open_panel", {{"panel", "pin_auth"}, {"host_id", "h"}}),
            json::parse(R"({"code":"UI_UNAVAILABLE","dirty":false,"message":"no user interface in tests",)"
                        R"("retryable":false})"));
  host->set_panel_detail("shown");
  EXPECT_EQ(ok("wevi_open_panel", {{"panel", "devices"}}),
            (json{{"detail", "shown (devices, no host)"}, {"ok", true}, {"panel", "devices"}}));
  EXPECT_EQ(ok("wevi_open_panel", {{"panel", "pin_auth"}, {"host_id", " h1"}}),
            (json{{"detail", "shown (pin_auth,  h1)"}, {"ok", true}, {"panel", "pin_auth"}}));
  for (const auto& [args, field] :
       std::vector<std::pair<json, std::string>>{{json::object(), "panel"},
                                                 {{{"panel", " pin_auth "}}, "panel"},
                                                 {{{"panel", "devices"}, {"host_id", 5}}, "host_id"}})
    EXPECT_EQ(error_of("wevi_open_panel", args).at("details"), (json{{"field", field}})) << args.dump();
  EXPECT_EQ(host->connects.load(), 0);
}

TEST_F(DeviceToolsTest, DisconnectNeverDials) {
  EXPECT_EQ(error_of("wevi_disconnect", json::object()).at("code"), "HOST_NOT_CONNECTED");
  EXPECT_EQ(ok("wevi_disconnect", {{"host_id", " elsewhere "}}), json::parse(R"({"host_id":"elsewhere","ok":true})"));
  EXPECT_EQ(host->connects.load(), 0);

  const auto a = live();
  const auto b = live();
  ASSERT_TRUE(a && b);
  const std::string id = a->identity.host_id;
  EXPECT_EQ(error_of("wevi_disconnect", json::object()).at("code"), "AMBIGUOUS_HOST");
  b->disconnect();
  ASSERT_TRUE(wevi_test::host::eventually([&] { return !b->is_connected(); }));
  ASSERT_EQ(ok("wevi_set_mode", {{"mode", "background"}, {"ttl_ms", 60'000}}).at("mode"), "background");
  EXPECT_TRUE(engine->has_active_bound_session(id));
  const auto epoch = engine->effective_triad_and_lease(id, false).first.epoch;

  engine->ui_set_human_pause(id, true);
  EXPECT_EQ(error_of("wevi_disconnect", json::object()).at("code"), "PAUSED_BY_HUMAN");
  EXPECT_TRUE(a->is_connected());
  engine->ui_set_human_pause(id, false);
  const auto resumed_epoch = engine->effective_triad_and_lease(id, false).first.epoch;
  EXPECT_EQ(resumed_epoch, epoch + 2);

  EXPECT_EQ(ok("wevi_disconnect", json::object()), (json{{"host_id", id}, {"ok", true}}));
  EXPECT_FALSE(a->is_connected());
  EXPECT_FALSE(engine->has_active_bound_session(id));
  EXPECT_EQ(engine->last_bound_host(), std::nullopt);
  const auto [triad, lease] = engine->effective_triad_and_lease(id, false);
  EXPECT_EQ(triad.mode, mc::McpControlMode::View);
  EXPECT_EQ(lease, std::nullopt);
  EXPECT_EQ(triad.epoch, resumed_epoch + 1);
  // Nothing bound any more: a later call does not reconnect the host.
  EXPECT_EQ(error_of("wevi_set_mode", {{"mode", "view"}}).at("code"), "HOST_NOT_CONNECTED");
  EXPECT_EQ(host->connects.load(), 0);
}

// After a disconnect nothing dials the host by itself; a call naming it opens a session
// again, as resolution does for any named host, and its reply says so, also when the
// call then fails. A call that found the session open says nothing of it.
TEST_F(DeviceToolsTest, AReconnectAfterADisconnectIsReported) {
  connect_on_demand();
  const auto client = live();
  ASSERT_TRUE(client);
  const std::string id = client->identity.host_id;
  EXPECT_FALSE(ok("wevi_set_mode", {{"mode", "view"}}).contains("reconnected"));
  ASSERT_EQ(ok("wevi_disconnect", json::object()), (json{{"host_id", id}, {"ok", true}}));
  for (const auto& [tool, args] :
       {std::pair{"wevi_capabilities", json::object()}, std::pair{"wevi_set_mode", json{{"mode", "view"}}},
        std::pair{"wevi_keyboard_key", json{{"key", "a"}}}}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(error_of(tool, args).at("code"), "HOST_NOT_CONNECTED");
  }
  EXPECT_TRUE(dialled.empty());

  // Ungated and gated tools, succeeding or refused (after the disconnect the mode is view).
  struct Case {
    const char* tool;
    json args;
    bool succeeds;
  } cases[] = {
      {"wevi_set_mode", {{"host_id", id}, {"mode", "view"}}, true},
      {"wevi_capabilities", {{"host_id", id}}, true},
      {"wevi_keyboard_key", {{"host_id", id}, {"key", "a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ASSERT_EQ(ok("wevi_disconnect", {{"host_id", id}}).at("ok"), true);
    const std::size_t before = dialled.size();
    const json reply = c.succeeds ? ok(c.tool, c.args) : error_of(c.tool, c.args);
    EXPECT_EQ(dialled.size(), before + 1);
    EXPECT_EQ(c.succeeds ? reply.at("reconnected") : reply.at("details").at("reconnected"), true) << reply.dump();
    const json again = c.succeeds ? ok(c.tool, c.args) : error_of(c.tool, c.args);
    EXPECT_FALSE(again.contains("reconnected") || again.contains("details")) << again.dump();
    EXPECT_EQ(dialled.size(), before + 1);
  }
  EXPECT_EQ(error_of("wevi_keyboard_key", {{"host_id", id}, {"key", "a"}}).at("code"), "MODE_VIEW_ONLY");
  for (const auto& c : host->list_connected_clients()) c->disconnect();
}

TEST_F(DeviceToolsTest, ConnectArgumentsAreCheckedBeforeDialling) {
  connect_on_demand();
  struct Case {
    json args;
    std::string message;
  } cases[] = {
      {json::object(), "missing required argument 'host_id'"},
      {json{{"host_id", "   "}}, "wevi_connect requires 'host_id'"},
      {json{{"host_id", 5}}, "argument 'host_id' must be a string, not an integer"},
      {json{{"host_id", "h"}, {"addr", "127.0.0.1:1"}},
       "unknown argument 'addr'; the arguments are fallback_mode, host_id, idem_key, mode, trust, ttl_ms"},
      {json{{"host_id", "h"}, {"mode", "Operate"}},
       R"(argument 'mode' must be one of "view", "background", "operate", got "Operate")"},
      {json{{"host_id", "h"}, {"mode", "view"}, {"fallback_mode", "operate"}},
       R"(argument 'fallback_mode' must be one of "view", "background", got "operate")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json e = error_of("wevi_connect", c.args);
    EXPECT_EQ(e.at("code"), "INVALID_ARGUMENT");
    EXPECT_EQ(e.at("message"), c.message);
  }
  engine->ui_set_human_pause("h", true);
  EXPECT_EQ(error_of("wevi_connect", {{"host_id", "h"}}).at("message"), "human user paused AI access on this host");
  engine->ui_set_allow_agent_operate(false);
  EXPECT_EQ(error_of("wevi_connect", {{"host_id", "other"}, {"mode", "background"}}).at("code"), "PERM_VIEW_ONLY");
  EXPECT_TRUE(dialled.empty());
  // Without a connect of its own the application's error comes back unchanged.
  host->set_connect(nullptr);
  EXPECT_EQ(error_of("wevi_connect", {{"host_id", "other"}, {"mode", "view"}}),
            json::parse(R"({"code":"CREDENTIAL_REQUIRED","dirty":false,"message":"device 'other' is not paired",)"
                        R"("retryable":false})"));
}

TEST_F(DeviceToolsTest, ConnectBindsTheHostAndReportsTheSession) {
  connect_on_demand();
  const json r = ok("wevi_connect", {{"host_id", " 127.0.0.1:" + std::to_string(port_) + " "},
                                     {"mode", "operate"},
                                     {"ttl_ms", 100},
                                     {"trust", true}});
  ASSERT_EQ(dialled, std::vector<std::string>{"127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(host->trust_asked, std::vector<bool>{true}) << "the agent asked the host for trust";
  const auto client = host->list_connected_clients().at(0);
  const std::string id = client->identity.host_id;
  EXPECT_EQ(r.at("host_id"), id);
  EXPECT_EQ(r.at("host_name"), client->identity.host_name);
  EXPECT_EQ(r.at("host_platform"), client->identity.host_platform);
  EXPECT_EQ(r.at("transport_kind"), "direct_p2p");
  EXPECT_TRUE(r.at("rtt_ms").is_number_unsigned());
  EXPECT_TRUE(r.at("host_identity_pubkey_hex").is_string());
  EXPECT_EQ(r.at("mode"), "operate");
  ASSERT_TRUE(r.at("mode_lease_remaining_ms").is_number());
  EXPECT_LE(r.at("mode_lease_remaining_ms").get<std::uint64_t>(), 100u);
  EXPECT_EQ(r.at("session_state").at("fallback_mode"), "view");
  EXPECT_EQ(r.at("known_paths").at("home"), "/home/u");
  ASSERT_EQ(r.at("targets").size(), 1u);
  EXPECT_EQ(r.at("targets")[0].at("id"), "display-0");
  EXPECT_EQ(r.at("targets")[0].at("resolution"), json::parse("[1920,1080]"));
  EXPECT_EQ(engine->last_bound_host(), id);
  const auto epoch = r.at("session_state").at("epoch").get<std::uint64_t>();

  // Without "mode" the host keeps the mode it has; every connect raises the epoch.
  ASSERT_TRUE(engine->apply_control_mode_and_lease(id, mc::McpControlMode::Background, std::nullopt, std::nullopt));
  const json again = ok("wevi_connect", {{"host_id", id}});
  EXPECT_EQ(host->trust_asked, (std::vector<bool>{true, false})) << "without \"trust\" nothing is asked";
  EXPECT_EQ(again.at("mode"), "background");
  EXPECT_EQ(again.at("mode_lease_remaining_ms"), nullptr);
  EXPECT_EQ(again.at("session_state").at("epoch").get<std::uint64_t>(), epoch + 1);
  const auto audit = wevi_zivara::vault::read_mcp_audit_tail(dir.path(), 10);
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0].at("tool"), "wevi_connect");
  EXPECT_EQ(audit[0].at("ok"), true);
  EXPECT_EQ(audit[0].at("host_id"), id);
  for (const auto& c : host->list_connected_clients()) c->disconnect();
}

TEST_F(DeviceToolsTest, CapabilitiesAndTheirWaits) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  EXPECT_EQ(error_of("wevi_capabilities", {{"wait_for", "connected"}, {"timeout_ms", 100}}).at("code"),
            "HOST_NOT_CONNECTED");
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(100)) << "the shortest wait is 100 ms";

  const auto client = live();
  ASSERT_TRUE(client);
  const std::string id = client->identity.host_id;
  json r = ok("wevi_capabilities", json::object());
  const auto target = client->cached_targets().at(0);
  json caps;
  wevi_proto::json_value(caps, target.capabilities);
  EXPECT_EQ(r.at("capabilities"), caps);
  EXPECT_EQ(r.at("host_id"), id);
  EXPECT_EQ(r.at("target_id"), "display-0");
  EXPECT_EQ(r.at("resolution"), json::parse("[1920,1080]"));
  EXPECT_EQ(r.at("refresh_rate"), target.refresh_rate);
  EXPECT_EQ(r.at("known_paths").at("downloads"), "/home/u/Downloads");
  EXPECT_EQ(r.at("allow_agent_operate"), true);
  EXPECT_EQ(r.at("wait_satisfied"), true);
  EXPECT_EQ(r.at("mode"), "view");
  EXPECT_EQ(error_of("wevi_capabilities", {{"wait_for", "ready"}}).at("message"),
            R"(argument 'wait_for' must be one of "connected", "resumed", "bell", got "ready")");

  EXPECT_EQ(ok("wevi_capabilities", {{"wait_for", "resumed"}}).at("wait_satisfied"), true);
  engine->ui_set_human_pause(id, true);
  auto t0 = Clock::now();
  r = ok("wevi_capabilities", {{"wait_for", "resumed"}, {"timeout_ms", 100}});
  EXPECT_EQ(r.at("wait_satisfied"), false);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(r.at("session_state").at("paused"), true);
  engine->ui_set_human_pause(id, false);
  // No terminal rings: the wait runs out without failing.
  t0 = Clock::now();
  EXPECT_EQ(ok("wevi_capabilities", {{"wait_for", "bell"}, {"timeout_ms", 150}}).at("wait_satisfied"), false);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));

  // The session dropped: waiting for it dials the bound host once and reports it.
  client->disconnect();
  ASSERT_TRUE(wevi_test::host::eventually([&] { return !client->is_connected(); }));
  connect_on_demand();
  r = ok("wevi_capabilities", {{"wait_for", "connected"}, {"timeout_ms", 10'000}});
  EXPECT_EQ(r.at("wait_satisfied"), true);
  EXPECT_EQ(r.at("reconnected"), true);
  EXPECT_EQ(dialled.size(), 1u);
  for (const auto& c : host->list_connected_clients()) c->disconnect();
}

}  // namespace
