// The command line's tool-call dispatcher in process: against a scripted gateway
// (python3's http.server) for the statuses, reply envelopes and session ids, against the
// endpoint fixture that quits between two calls, and without any gateway.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/mcp/block_on.hpp"
#include "app/mcp/cli_dispatcher.hpp"
#include "support/mcp_port.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/vault_stores/bookmarks.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace vault = wevi_zivara::vault;
using wevi_zivara_app_lib::mcp::block_on;
using wevi_zivara_app_lib::mcp::embedded_cli::backend::CliMcpDispatcher;
using CallResult = std::expected<json, std::string>;

const std::string kDispatchToken(64, 'c');

class Dispatcher : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    wevi_test::write_file(data_ / ".mcp_token", kDispatchToken);
  }
  // The scripted gateway with `plan`, on `port` (0: any); its port, 0 on failure.
  std::uint16_t start_scripted(const json& plan, std::uint16_t port = 0) {
    wevi_test::write_file(dir_.path() / "plan.json", plan.dump());
    scripted_ = std::make_unique<wevi_test::Peer>(
        std::vector<std::string>{"python3", std::string(WEVI_APP_MCP_TEST_DIR) + "/scripted_gateway.py",
                                 dir_.file("plan.json"), dir_.file("posts.jsonl"), std::to_string(port)});
    const auto line = scripted_->wait_line("listening on 127.0.0.1:");
    return line ? wevi_test::write_mcp_port(data_, static_cast<std::uint16_t>(std::stoi(*line))) : 0;
  }
  // The requests the scripted gateway received.
  std::vector<json> posts() const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "posts.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The probe's own 180 ms is no subject of these tests: a busy machine may take
  // longer to answer it, and a gateway that answers ends the probe at once.
  std::unique_ptr<CliMcpDispatcher> connect() {
    return block_on(runtime_.executor(), CliMcpDispatcher::connect_auto(data_, std::chrono::seconds(30)));
  }
  CallResult call(CliMcpDispatcher& d, const std::string& name = "wevi_list_devices", json args = json::object()) {
    return block_on(runtime_.executor(), d.call_tool(name, std::move(args)));
  }

  wevi_test::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  std::unique_ptr<wevi_test::Peer> scripted_;
  wevi_zivara::rt::Runtime runtime_{2};
};

// A header of a logged request, by name without case; none when absent.
std::optional<std::string> posted_header(const json& post, const std::string& name) {
  for (const auto& h : post.at("headers")) {
    std::string n = h.at(0);
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n == name) return h.at(1).get<std::string>();
  }
  return std::nullopt;
}

TEST_F(Dispatcher, GatewayAnswersAndTheirResults) {
  auto ok = [](const std::string& body, json headers = json::object()) {
    return json{{"status", 200}, {"headers", headers}, {"body", body}};
  };
  auto status = [](int code) { return json{{"status", code}, {"body", "{}"}}; };
  struct Case {
    json answer;
    CallResult want;  // an error text ending in "*" is compared up to it
  };
  const std::vector<Case> cases = {
      {ok(R"({"id":1,"jsonrpc":"2.0","result":{"a":[1]}})", {{"Mcp-Session-Id", "s-1"}}), json{{"a", {1}}}},
      {ok(R"({"id":2,"jsonrpc":"2.0"})", {{"Mcp-Session-Id", "s-\x7f"}}), json(nullptr)},
      {ok(R"([1,2])"), json(nullptr)},
      {ok(R"({"error":{"code":-5,"message":"m"},"result":{}})"), std::unexpected(R"({"code":-5,"message":"m"})")},
      {ok(""), std::unexpected("invalid JSON from GUI MCP server: *")},
      {status(503), std::unexpected("MCP_GATEWAY_DISABLED: MCP gateway is disabled in Wevi Zivara settings")},
      {json{{"status", 401}, {"headers", {{"Mcp-Session-Id", "s-2"}}}},
       std::unexpected("AUTH_FAILED: GUI MCP gateway rejected bearer token or request headers (HTTP 401)")},
      {status(403),
       std::unexpected("AUTH_FAILED: GUI MCP gateway rejected bearer token or request headers (HTTP 403)")},
      {status(500), std::unexpected("GUI MCP gateway returned HTTP 500")},
      {json{{"status", 202}}, std::unexpected("invalid JSON from GUI MCP server: *")},
  };
  json answers = json::array();
  for (const auto& c : cases) answers.push_back(c.answer);
  const auto port = start_scripted({{"answers", answers}});
  ASSERT_NE(port, 0) << scripted_->describe();
  const auto d = connect();
  ASSERT_TRUE(d->gui_http_proxy());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].answer.dump());
    const auto got = call(*d, "wevi_capabilities", {{"k", i}});
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << (got ? got->dump() : got.error());
    if (got) {
      EXPECT_EQ(*got, *cases[i].want);
    } else if (const auto& want = cases[i].want.error(); want.ends_with('*')) {
      EXPECT_TRUE(got.error().starts_with(want.substr(0, want.size() - 1))) << got.error();
    } else {
      EXPECT_EQ(got.error(), want);
    }
  }
  const auto sent = posts();
  ASSERT_EQ(sent.size(), cases.size());
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(json::parse(sent[i].at("body").get<std::string>()),
              (json{{"id", i + 1},
                    {"jsonrpc", "2.0"},
                    {"method", "tools/call"},
                    {"params", {{"arguments", {{"k", i}}}, {"name", "wevi_capabilities"}}}}));
    EXPECT_EQ(posted_header(sent[i], "host"), host);
    EXPECT_EQ(posted_header(sent[i], "authorization"), "Bearer " + kDispatchToken);
    EXPECT_EQ(posted_header(sent[i], "content-type"), "application/json");
    // None at first; "s-1" from the first answer on (the second's is not visible ASCII),
    // "s-2" after the 401 that carried it.
    const std::optional<std::string> session = i == 0   ? std::nullopt
                                               : i <= 6 ? std::optional<std::string>("s-1")
                                                        : std::optional<std::string>("s-2");
    EXPECT_EQ(posted_header(sent[i], "mcp-session-id"), session);
  }
}

TEST_F(Dispatcher, NoLiveGatewayRunsInProcess) {
  // A listener whose health path answers 404 is no gateway; the probe still makes the token.
  fs::remove(data_ / ".mcp_token");
  ASSERT_NE(start_scripted({{"health", 404}, {"answers", {{{"status", 200}, {"body", "{}"}}}}}), 0)
      << scripted_->describe();
  const auto d = connect();
  EXPECT_FALSE(d->gui_http_proxy());
  EXPECT_TRUE(fs::exists(data_ / ".mcp_token"));
  const auto listed = call(*d);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at("structuredContent"), json::parse(R"({"devices":[],"ok":true})"));
  EXPECT_EQ(listed->at("isError"), false);
  // A failing tool is a result, not an error text; an unknown name names the nearest.
  const auto failed = call(*d, "wevi_connect", {{"host_id", "nowhere"}});
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->at("isError"), true);
  EXPECT_EQ(failed->at("structuredContent").at("error").at("code"), "CREDENTIAL_REQUIRED");
  const auto unknown = call(*d, "wevi_lst_devices");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->at("structuredContent").at("did_you_mean"), "wevi_list_devices");
  EXPECT_EQ(d->ensure_headless_engine(), d->ensure_headless_engine());
  EXPECT_TRUE(posts().empty());
}

TEST_F(Dispatcher, LocalSwitchOffMakesNoEngine) {
  ASSERT_TRUE(vault::persist_mcp_gateway_enabled(data_, false));
  wevi_test::write_mcp_port(data_);
  const auto d = connect();
  EXPECT_FALSE(d->gui_http_proxy());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(
        call(*d),
        CallResult(std::unexpected("MCP_GATEWAY_DISABLED: local MCP gateway is disabled in Wevi Zivara settings")));
  EXPECT_FALSE(fs::exists(data_ / "device-id.txt")) << "the headless host was made";
}

TEST_F(Dispatcher, GatewayQuitsBetweenCalls) {
  // The endpoint fixture serves a directory with one bookmark; ours has none.
  const fs::path gateway_dir = dir_.path() / "gateway";
  fs::create_directories(gateway_dir);
  fs::permissions(gateway_dir, fs::perms::owner_all);
  wevi_test::write_file(gateway_dir / ".mcp_token", kDispatchToken);
  vault::save_saved_host_bookmarks(
      gateway_dir, {vault::SavedHostBookmark{"wevi-gw-bookmark", "Far", "127.0.0.1:9", std::nullopt, std::nullopt}});
  auto fixture = [&] {
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", gateway_dir.string());
    return std::make_unique<wevi_test::Peer>(std::vector<std::string>{MCP_ENDPOINT_FIXTURE_PATH});
  }();
  const auto line = fixture->wait_line("listening on 127.0.0.1:");
  ASSERT_TRUE(line) << fixture->describe();
  const auto port = wevi_test::write_mcp_port(data_, static_cast<std::uint16_t>(std::stoi(*line)));
  const auto d = connect();
  ASSERT_TRUE(d->gui_http_proxy());
  auto devices = [&] {
    const auto r = call(*d);
    EXPECT_TRUE(r) << r.error();
    return r ? r->at("structuredContent").at("devices").size() : 99;
  };
  EXPECT_EQ(devices(), 1u) << "forwarded";
  fixture.reset();
  EXPECT_EQ(devices(), 0u) << "refused, so in process";
  EXPECT_TRUE(d->gui_http_proxy());
  // The next call tries the gateway first again (a new one on the same port).
  ASSERT_EQ(
      start_scripted(
          {{"answers", {{{"status", 200}, {"body", R"({"result":{"structuredContent":{"devices":[1,2]}}})"}}}}}, port),
      port)
      << scripted_->describe();
  EXPECT_EQ(devices(), 2u);
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(json::parse(posts()[0].at("body").get<std::string>()).at("id"), 3) << "ids run on across the paths";
}

}  // namespace
