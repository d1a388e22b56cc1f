// The real `wevi-remote --mcp` and `wevi-remote mcp stdio` as black boxes: the line
// protocol's edge cases, the MCP SDK's stdio client against both with our host as a child
// process, and the launcher's credential through a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "sdk_client.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/line_program.hpp"
#include "support/mcp_port.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "zivara/vault_stores/bookmarks.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace vault = wevi_zivara::vault;

struct StdioMode {
  std::vector<std::string> args;
  std::string fatal_text;
};

const StdioMode kBridge{{"--mcp"},
                        "wevi-remote --mcp: fatal JSON parse error on stdin; failing closed (SESSION_LOST)\n"};
const StdioMode kCliLoop{{"mcp", "stdio"},
                         "wevi mcp stdio: fatal JSON parse error on stdin; failing closed (SESSION_LOST)\n"};

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string request(int id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

std::string tool_call(int id, const std::string& name, json args) {
  return request(id, "tools/call", {{"name", name}, {"arguments", args}});
}

// A ping of that id padded with blanks inside its params to exactly `size` bytes.
std::string ping_of_size(int id, std::size_t size) {
  std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"p":""}})";
  text.insert(text.size() - 3, std::string(size - text.size(), 'x'));
  return text;
}

class StdioServer : public testing::TestWithParam<StdioMode> {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    wevi_test::write_mcp_port(data_);
    env_.set("WEVI_ZIVARA_DATA_DIR", data_.string());
  }
  wevi_test::ProgramRun run(const std::string& input, const std::vector<std::pair<int, int>>& fds = {}) {
    std::vector<std::string> argv{WEVI_REMOTE_PATH};
    for (const auto& a : GetParam().args) argv.push_back(a);
    wevi_test::RunSettings settings;
    settings.fds = fds;
    auto r = wevi_test::run_program(argv, input, settings);
    // Standard output carries JSON-RPC lines only.
    for (const auto& line : lines_of(r.out)) EXPECT_TRUE(json::accept(line)) << line;
    return r;
  }

  wevi_test::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  wevi_test::ScopedEnv env_;
};

TEST_P(StdioServer, LineProtocolEdgeCases) {
  const std::string too_large =
      R"({"error":{"code":-32600,"message":"MESSAGE_TOO_LARGE: exceeds 512 KiB"},"id":null,"jsonrpc":"2.0"})";
  const std::string too_deep =
      R"({"error":{"code":-32600,"message":"INVALID_ARGUMENT: JSON nesting depth exceeds 32"},"id":null,"jsonrpc":"2.0"})";
  auto pong = [](int id) { return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", json::object()}}.dump(); };
  auto nested_ping = [](int id, int depth) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":{"a":)" +
           std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}\n";
  };
  struct Case {
    std::string name, input;
    std::vector<std::string> out;
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"blank lines skipped", "\n   \n\t \r\n" + request(1, "ping"), {pong(1)}},
      {"exactly 512 KiB", ping_of_size(3, 512 * 1024) + "\n", {pong(3)}},
      {"one byte more", ping_of_size(4, 512 * 1024 + 1) + "\n" + request(5, "ping"), {too_large, pong(5)}},
      {"2 MiB, then the next line",
       std::string(2 * 1024 * 1024, '[') + "\n" + request(6, "ping"),
       {too_large, pong(6)}},
      {"32 levels pass, 33 do not",
       nested_ping(7, 32) + nested_ping(8, 33) + request(9, "ping"),
       {pong(7), too_deep, pong(9)}},
      {"brackets in a string",
       R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{"s":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}})"
       "\n",
       {pong(10)}},
      {"a notification has no reply",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n" +
           request(11, "ping"),
       {pong(11)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(lines_of(r.out), c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_P(StdioServer, LineThatIsNotUtf8OrNotJsonFailsClosed) {
  // Later lines are not read; the answered ping is all of standard output.
  const std::vector<std::string> bad_lines = {
      R"({"jsonrpc":"2.0","id":2)", "\"\xff\xfe\"",
      std::string(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"s":")") + "\xc3(\"}}"};
  for (const auto& bad : bad_lines) {
    SCOPED_TRACE(bad);
    const auto r = run(request(1, "ping") + bad + "\n" + request(3, "ping"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
    EXPECT_EQ(r.err, GetParam().fatal_text);
  }
}

TEST_P(StdioServer, LocalPolicyWithTheGatewayOff) {
  fs::create_directories(data_);
  ASSERT_TRUE(vault::persist_mcp_gateway_enabled(data_, false));
  const auto r = run(request(7, "ping") + R"({"jsonrpc":"2.0","method":"ping"})"
                                          "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      lines_of(r.out),
      std::vector<std::string>{
          R"({"error":{"code":-32000,"data":{"code":"MCP_GATEWAY_DISABLED","dirty":false,"message":"local MCP gateway is disabled in Wevi Zivara settings","retryable":false},"message":"MCP_GATEWAY_DISABLED: local MCP gateway is disabled in Wevi Zivara settings"},"id":7,"jsonrpc":"2.0"})"});
}

TEST_P(StdioServer, PolicyRewrittenWithinTheSameSecondHoldsForTheNextMessage) {
  // Texts of one size, rewritten in place with the modification time put back: only the
  // content and the status-change time tell them apart.
  constexpr std::string_view kOn = R"({"gateway_enabled": true, "allow_agent_operate": true, "global_paused": false})";
  constexpr std::string_view kOff = R"({"gateway_enabled": false, "allow_agent_operate": true, "global_paused": true})";
  fs::create_directories(data_);
  const auto policy = data_ / "mcp_policy.json";
  wevi_test::write_file(policy, kOn);
  std::vector<std::string> argv{WEVI_REMOTE_PATH};
  for (const auto& a : GetParam().args) argv.push_back(a);
  wevi_test::LineProgram server(argv);
  ASSERT_TRUE(server.started());
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string answered = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string disabled =
      R"({"error":{"code":-32000,"data":{"code":"MCP_GATEWAY_DISABLED","dirty":false,"message":"local MCP gateway is disabled in Wevi Zivara settings","retryable":false},"message":"MCP_GATEWAY_DISABLED: local MCP gateway is disabled in Wevi Zivara settings"},"id":1,"jsonrpc":"2.0"})";
  ASSERT_TRUE(server.send(ping));
  EXPECT_EQ(server.read_line(), answered);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(wevi_test::rewrite_file_keeping_mtime(policy, kOff));
    ASSERT_TRUE(server.send(ping));
    EXPECT_EQ(server.read_line(), disabled) << round;
    ASSERT_TRUE(wevi_test::rewrite_file_keeping_mtime(policy, kOn));
    ASSERT_TRUE(server.send(ping));
    EXPECT_EQ(server.read_line(), answered) << round;
  }
  EXPECT_EQ(server.finish().status, 0);
}

// What every run of the SDK client against one of our servers gives.
void expect_sdk_session(const json& out) {
  ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
  EXPECT_EQ(out.at("errors"), json::array()) << "onerror never fires";
  EXPECT_EQ(out.at("server").at("name"), "wevi-remote-mcp");
  EXPECT_EQ(out.at("tool_count"), 41);
  EXPECT_EQ(out.at("compiled"), 41);
  EXPECT_EQ(out.at("failure").at("isError"), true);
  EXPECT_EQ(out.at("failure").at("error").at("code"), "CREDENTIAL_REQUIRED");
  EXPECT_EQ(out.at("unknown").at("isError"), true);
  EXPECT_EQ(out.at("unknown").at("did_you_mean"), "wevi_list_devices");
}

TEST_P(StdioServer, SdkClientWithOurHost) {
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(host.start(), 0) << host.describe();
  fs::create_directories(data_);
  vault::save_saved_host_bookmarks(data_, {host.bookmark()});
  json plan{
      {"stdio",
       {{"command", WEVI_REMOTE_PATH}, {"args", GetParam().args}, {"env", {{"WEVI_ZIVARA_DATA_DIR", data_.string()}}}}},
      {"host_id", host.host_id}};
  const json out = wevi_test::run_sdk_client(plan);
  expect_sdk_session(out);
  EXPECT_EQ(out.at("stderr"), "");
  EXPECT_EQ(out.at("list_devices").at("devices").at(0).at("source"), "saved_bookmark");
  EXPECT_EQ(out.at("connect").at("host_id"), host.host_id);
  EXPECT_EQ(out.at("connect").at("host_identity_pubkey_hex"), host.key_hex);
  EXPECT_EQ(out.at("capabilities").at("host_id"), host.host_id);
  EXPECT_EQ(out.at("disconnect").at("ok"), true);
  EXPECT_TRUE(host.peer().wait_output("controller connected ")) << host.describe();
}

TEST_P(StdioServer, SdkClientWithAnUnwritableDataDirectory) {
  // A private data directory its user may not write: as root, the server runs as nobody.
  wevi_test::TempDir root;
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  wevi_test::write_mcp_port(data);
  json command{{"command", WEVI_REMOTE_PATH}, {"args", GetParam().args}};
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    json args = json::array({"--reuid=65534", "--regid=65534", "--clear-groups", WEVI_REMOTE_PATH});
    for (const auto& a : GetParam().args) args.push_back(a);
    command = {{"command", "setpriv"}, {"args", args}};
  }
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
  command["env"] = {{"WEVI_ZIVARA_DATA_DIR", data.string()}};
  const json out = wevi_test::run_sdk_client({{"stdio", command}});
  expect_sdk_session(out);
  EXPECT_EQ(out.at("list_devices"), json::parse(R"({"devices":[],"ok":true})"));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(data), {}), std::vector<fs::path>{data / ".mcp_port"})
      << "nothing could be written";
  fs::permissions(data, fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(Modes, StdioServer, testing::Values(kBridge, kCliLoop),
                         [](const auto& info) { return info.param.args.size() == 1 ? "Bridge" : "CliLoop"; });

// The launcher's PIN opens a bookmark without PIN; `mcp stdio` takes no credential. (Each
// run has a data directory, so a controller identity, of its own: the host admits a
// controller it has admitted once without a PIN later.)
TEST(StdioCredential, PinFromTheLauncherOpensAPinLessBookmark) {
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(host.start(), 0) << host.describe();
  const std::string credential =
      json{{"host_id", " " + host.host_id + " "}, {"pin", std::string(" ") + wevi_test::kFixturePin + "\n"}}.dump();
  for (const bool bridge : {true, false}) {
    SCOPED_TRACE(bridge ? "--mcp" : "mcp stdio");
    const fs::path data = root.path() / (bridge ? "bridge-data" : "cli-data");
    fs::create_directories(data);
    vault::save_saved_host_bookmarks(
        data, {vault::SavedHostBookmark{host.host_id, "Fixture", host.address(), std::nullopt, host.key_hex}});
    wevi_test::write_mcp_port(data);
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data.string());
    env.set("WEVI_MCP_CRED_FD", "3");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], credential.data(), credential.size()), static_cast<ssize_t>(credential.size()));
    ::close(fds[1]);
    std::vector<std::string> argv{WEVI_REMOTE_PATH};
    if (bridge)
      argv.push_back("--mcp");
    else
      argv.insert(argv.end(), {"mcp", "stdio"});
    wevi_test::RunSettings settings;
    settings.fds = {{3, fds[0]}};
    const auto r = wevi_test::run_program(argv, tool_call(1, "wevi_connect", {{"host_id", host.host_id}}), settings);
    ::close(fds[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const json result = json::parse(lines[0]).at("result");
    EXPECT_EQ(result.at("isError"), !bridge) << lines[0];
    if (bridge)
      EXPECT_EQ(result.at("structuredContent").at("host_id"), host.host_id);
    else
      EXPECT_NE(result.at("structuredContent").at("error").at("code"), "") << lines[0];
  }
}

}  // namespace
