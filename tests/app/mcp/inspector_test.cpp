// The MCP inspector's command line (npm `@modelcontextprotocol/inspector-cli`,
// `mcp-inspector-cli --cli`) against `wevi-remote --mcp`, `wevi-remote mcp stdio` (one
// server process per run, started by the inspector) and the endpoint fixture over
// Streamable HTTP, with our host as a child process: the tool list (each input schema
// compiled by Ajv), the device list, a connect to our host, a failing call with its code
// and an unknown name with its nearest match.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/host_fixture/child_host.hpp"
#include "support/mcp_port.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace vault = wevi_zivara::vault;

const fs::path kInspector = fs::path(WEVI_NPM_PEERS_DIR) / "node_modules" / ".bin" / "mcp-inspector-cli";
// The command line finds its own package.json through "../package.json" taken from the
// working directory, so it runs in a directory of its package, one below package.json.
const fs::path kInspectorDir =
    fs::path(WEVI_NPM_PEERS_DIR) / "node_modules" / "@modelcontextprotocol" / "inspector-cli" / "build";

class Inspector : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kInspector)) << "run scripts/install-deps (npm ci in tests/peers/npm)";
    ASSERT_NE(host_.start(), 0) << host_.describe();
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    vault::save_saved_host_bookmarks(data_, {host_.bookmark()});
    // No gateway for the stdio servers; the endpoint fixture writes its own port.
    wevi_test::write_mcp_port(data_);
  }
  // One inspector run against `server` (its words before the method); what it printed.
  json inspect(const std::vector<std::string>& server, const std::vector<std::string>& method) {
    std::vector<std::string> argv{"env", "-C", kInspectorDir.string(), kInspector.string(), "--cli"};
    argv.insert(argv.end(), server.begin(), server.end());
    argv.insert(argv.end(), method.begin(), method.end());
    const auto r = wevi_test::run_program(argv, "");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json out = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << r.out << r.err;
    return out;
  }
  // How many of the listed tools' input schemas Ajv compiles (draft 2020-12, strict).
  std::string compiled_schemas(const json& tools) {
    wevi_test::write_file(root_.path() / "tools.json", tools.dump());
    wevi_test::ScopedEnv env;
    env.set("NODE_PATH", (fs::path(WEVI_NPM_PEERS_DIR) / "node_modules").string());
    const auto r =
        wevi_test::run_program({"node", "-e",
                                "const Ajv = require('ajv/dist/2020').default; const ajv = new Ajv({ strict: true });"
                                "const tools = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')).tools;"
                                "for (const t of tools) ajv.compile(t.inputSchema); console.log(tools.length);",
                                root_.file("tools.json")},
                               "");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static std::vector<std::string> call(const std::string& tool, const std::string& arg = "") {
    std::vector<std::string> words{"--method", "tools/call", "--tool-name", tool};
    if (!arg.empty()) words.insert(words.end(), {"--tool-arg", arg});
    return words;
  }
  // What every server gives; with `shared_engine` (one server for all runs) the session
  // opened by the connect is still there for the next run.
  void expect_session(const std::vector<std::string>& server, bool shared_engine) {
    const json tools = inspect(server, {"--method", "tools/list"});
    EXPECT_EQ(tools.value("tools", json::array()).size(), 41u);
    EXPECT_EQ(compiled_schemas(tools), "41\n");
    const json devices = inspect(server, call("wevi_list_devices")).value("structuredContent", json::object());
    EXPECT_EQ(devices.value("devices", json::array()).at(0).value("host_id", ""), host_.host_id) << devices.dump();
    const json connected = inspect(server, call("wevi_connect", "host_id=" + host_.host_id));
    EXPECT_EQ(connected.value("isError", true), false) << connected.dump();
    EXPECT_EQ(connected.value("structuredContent", json::object()).value("host_id", ""), host_.host_id);
    EXPECT_EQ(connected.value("structuredContent", json::object()).value("host_identity_pubkey_hex", ""),
              host_.key_hex);
    EXPECT_TRUE(host_.peer().wait_output("controller connected ")) << host_.describe();
    if (shared_engine) {
      // The endpoint's engine keeps the session between the inspector's runs.
      const json caps = inspect(server, call("wevi_capabilities"));
      EXPECT_EQ(caps.value("structuredContent", json::object()).value("host_id", ""), host_.host_id) << caps.dump();
    }
    const json failed = inspect(server, call("wevi_connect", "host_id=nowhere"));
    EXPECT_EQ(failed.value("isError", false), true);
    EXPECT_EQ(failed.at("structuredContent").at("error").at("code"), "CREDENTIAL_REQUIRED") << failed.dump();
    const json unknown = inspect(server, call("wevi_lst_devices"));
    EXPECT_EQ(unknown.value("isError", false), true);
    EXPECT_EQ(unknown.at("structuredContent").at("did_you_mean"), "wevi_list_devices") << unknown.dump();
  }

  wevi_test::TempDir root_;
  wevi_test::ChildHost host_{root_.path(), HOST_FIXTURE_PATH};
  fs::path data_ = root_.path() / "data";
};

TEST_F(Inspector, StdioServers) {
  for (const auto& mode : std::vector<std::vector<std::string>>{{"--mcp"}, {"mcp", "stdio"}}) {
    SCOPED_TRACE(mode.front());
    std::vector<std::string> server{"-e", "WEVI_ZIVARA_DATA_DIR=" + data_.string(), WEVI_REMOTE_PATH};
    server.insert(server.end(), mode.begin(), mode.end());
    expect_session(server, false);
  }
}

TEST_F(Inspector, StreamableHttpEndpoint) {
  std::unique_ptr<wevi_test::Peer> fixture;
  {
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    fixture = std::make_unique<wevi_test::Peer>(std::vector<std::string>{MCP_ENDPOINT_FIXTURE_PATH});
  }
  const auto port = fixture->wait_line("listening on 127.0.0.1:");
  ASSERT_TRUE(port) << fixture->describe();
  const auto token = wevi_test::read_file(data_ / ".mcp_token");
  ASSERT_TRUE(token);
  expect_session(
      {"http://127.0.0.1:" + *port + "/mcp", "--transport", "http", "--header", "Authorization: Bearer " + *token},
      true);
}

}  // namespace
