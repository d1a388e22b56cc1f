// `wevi-remote mcp status` and `mcp config` as black boxes: golden output without a
// gateway (the data directory names a port nothing listens on) and with the endpoint
// fixture live on the data directory, the `mcp` grammar.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/mcp_port.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class McpCommands : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    env_.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    port_ = std::to_string(wevi_test::write_mcp_port(data_));
  }
  wevi_test::ProgramRun mcp(std::vector<std::string> words) {
    words.insert(words.begin(), {WEVI_REMOTE_PATH, "mcp"});
    return wevi_test::run_program(words, "");
  }
  // The display version, from the version line "wevi <version>".
  std::string version() {
    const auto line = wevi_test::run_program({WEVI_REMOTE_PATH, "--version"}, "").out;
    return line.starts_with("wevi ") && line.ends_with('\n') ? line.substr(5, line.size() - 6) : "<" + line + ">";
  }

  wevi_test::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  std::string port_;
  wevi_test::ScopedEnv env_;
};

TEST_F(McpCommands, StatusWithoutAGateway) {
  const auto text = mcp({"status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Wevi Zivara MCP Gateway (" + version() +
                          ")\n"
                          "  Mode:       Headless In-Process Fallback (GUI not running)\n"
                          "  Endpoint:   http://127.0.0.1:" +
                          port_ +
                          "/mcp\n"
                          "  Protocol:   2025-03-26\n"
                          "  Tools:      41\n"
                          "  Data Dir:   " +
                          data_.string() + "\n");
  const auto as_json = mcp({"status", "--json", "--json"});
  EXPECT_EQ(as_json.status, 0);
  EXPECT_EQ(as_json.out,
            "{\n"
            "  \"backend_mode\": \"headless_in_process\",\n"
            "  \"data_dir\": \"" +
                data_.string() +
                "\",\n"
                "  \"gui_mcp_running\": false,\n"
                "  \"http_url\": \"http://127.0.0.1:" +
                port_ +
                "/mcp\",\n"
                "  \"ok\": true,\n"
                "  \"port\": " +
                port_ +
                ",\n"
                "  \"protocol_version\": \"2025-03-26\",\n"
                "  \"tool_count\": 41\n"
                "}\n");
  EXPECT_TRUE(fs::exists(data_ / ".mcp_token")) << "the probe made the token";
}

TEST_F(McpCommands, StatusWithTheEndpointLive) {
  wevi_test::Peer endpoint({MCP_ENDPOINT_FIXTURE_PATH, "--port", "0"});
  const auto line = endpoint.wait_line("listening on 127.0.0.1:");
  ASSERT_TRUE(line) << endpoint.describe();
  const auto text = mcp({"status"});
  EXPECT_EQ(text.status, 0);
  std::istringstream lines(text.out);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  EXPECT_EQ(l2, "  Mode:       Live GUI HTTP Proxy (shared P2P sessions & 24h leases)");
  EXPECT_EQ(l3, "  Endpoint:   http://127.0.0.1:" + *line + "/mcp");
  const json status = json::parse(mcp({"status", "--json"}).out);
  EXPECT_EQ(status.at("backend_mode"), "gui_http_proxy");
  EXPECT_EQ(status.at("gui_mcp_running"), true);
  EXPECT_EQ(status.at("port"), std::stoi(*line));
}

TEST_F(McpCommands, ConfigStdioAndHttp) {
  const auto stdio = mcp({"config", "--http", "--stdio"});
  EXPECT_EQ(stdio.status, 0);
  EXPECT_EQ(stdio.out,
            "{\n  \"mcpServers\": {\n    \"wevi-remote\": {\n      \"args\": [\n        \"mcp\",\n"
            "        \"stdio\"\n      ],\n      \"command\": \"" +
                fs::canonical(WEVI_REMOTE_PATH).string() + "\"\n    }\n  }\n}\n");
  const std::string token(40, 'c');
  wevi_test::write_file(data_ / ".mcp_token", " " + token + "\n");
  auto http_config = [&](const std::string& port) {
    return "{\n  \"mcpServers\": {\n    \"wevi-remote\": {\n      \"headers\": {\n"
           "        \"Authorization\": \"Bearer " +
           token + "\"\n      },\n      \"url\": \"http://127.0.0.1:" + port + "/mcp\"\n    }\n  }\n}\n";
  };
  // The command probes nothing, so no other process's gateway changes the default port.
  fs::remove(data_ / ".mcp_port");
  EXPECT_EQ(mcp({"config", "--http"}).out, http_config("17581")) << "no port file: the default port";
  wevi_test::write_file(data_ / ".mcp_port", "17590");
  const auto http = mcp({"config", "--stdio", "--http"});
  EXPECT_EQ(http.status, 0);
  EXPECT_EQ(http.out, http_config("17590"));
}

TEST_F(McpCommands, Grammar) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
    bool help;
  };
  const std::vector<Case> cases = {
      {{"config", "-h", "--bogus"}, 0, "", true},
      {{"config", "--bogus", "-h"}, 2, "error: unknown flag '--bogus' for 'wevi mcp config'\n", false},
      {{"status", "--verbose"}, 2, "error: unknown flag '--verbose' for 'wevi mcp status'\n", false},
      {{"help"}, 0, "", true},
      {{"serve"}, 2, "error: unknown mcp subcommand 'serve'; expected stdio|status|config\n", false},
      {{"stdio", "--whatever"}, 0, "", false},
      {{}, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const auto r = mcp(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Help is the whole help text, which ends with the MCP part.
    EXPECT_EQ(
        r.out.starts_with("wevi ") && r.out.ends_with("\n\nMCP SUBCOMMANDS:\n"
                                                      "  wevi mcp stdio               Run fail-closed JSON-RPC 2.0 "
                                                      "MCP stdio server/proxy\n"
                                                      "  wevi mcp status [--json]     Probe live GUI MCP gateway & "
                                                      "local data directory status\n"
                                                      "  wevi mcp config [--http]     Print ready-to-paste "
                                                      "mcpServers JSON configuration\n"),
        c.help)
        << r.out;
  }
}

}  // namespace
