// The MCP gateway's two doors against an MCP echo server made with the SDK (npm
// `@modelcontextprotocol/sdk`, locked in tests/peers/npm; bench/mcp_gateway/sdk_echo.js),
// one driver for both: 3,000 sequential `tools/call` of `wevi_list_devices` on an empty
// data directory (the peer: its `echo` tool), after 100 not counted.
// (a) stdio: JSON lines over a pipe to `wevi-remote --mcp` (no gateway, so its engine
//     runs in process) and to the SDK's stdio server: "ratio call_stdio_vs_sdk_echo <x>".
// (b) HTTP: one POST per fresh connection to the endpoint fixture and to the SDK's
//     stateless Streamable HTTP server with JSON replies: "ratio call_http_vs_sdk_echo <x>".
// x is the peer's time over ours.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/line_program.hpp"
#include "support/mcp_http.hpp"
#include "support/peers.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr int kCalls = 3000;
constexpr int kWarmUp = 100;

using wevi_bench::mcp_answered;
using wevi_bench::mcp_tool_call;

// Microseconds per call of `one` (false: failed) over kCalls after kWarmUp; none on a failure.
std::optional<double> time_calls(const std::function<bool(int)>& one) {
  for (int i = 1; i <= kWarmUp; ++i)
    if (!one(i)) return std::nullopt;
  const auto t0 = SteadyClock::now();
  for (int i = kWarmUp + 1; i <= kWarmUp + kCalls; ++i)
    if (!one(i)) return std::nullopt;
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count() / kCalls;
}

std::optional<double> stdio_calls(std::vector<std::string> argv, const std::string& tool) {
  wevi_test::LineProgram server(std::move(argv));
  if (!server.started()) return std::nullopt;
  return time_calls(
      [&](int id) { return server.send(mcp_tool_call(id, tool)) && mcp_answered(server.read_line(), id); });
}

bool post_once(std::uint16_t port, const std::string& token, const std::string& body, int id) {
  return mcp_answered(wevi_bench::mcp_post_once(port, token, body), id);
}

std::optional<double> http_calls(std::uint16_t port, const std::string& token, const std::string& tool) {
  return time_calls([&](int id) { return post_once(port, token, mcp_tool_call(id, tool), id); });
}

void report(const char* what, std::optional<double> ours, std::optional<double> peer, const char* ratio) {
  std::printf("%-6s ours %s us/call, SDK echo %s us/call\n", what, ours ? std::to_string(*ours).c_str() : "failed",
              peer ? std::to_string(*peer).c_str() : "failed");
  if (ours && peer) std::printf("ratio %s %.2f\n", ratio, *peer / *ours);
}

}  // namespace

int main() {
  const fs::path modules = fs::path(WEVI_NPM_PEERS_DIR) / "node_modules";
  if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
    std::fprintf(stderr, "bench_mcp_gateway: run scripts/install-deps (npm ci in tests/peers/npm)\n");
    return 1;
  }
  const std::string echo = std::string(WEVI_BENCH_MCP_GATEWAY_DIR) + "/sdk_echo.js";
  wevi_test::TempDir dir;
  const fs::path bridge_dir = dir.path() / "bridge", endpoint_dir = dir.path() / "endpoint";
  for (const auto& d : {bridge_dir, endpoint_dir}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  // The bridge names a port nothing listens on: no gateway, its own engine answers.
  wevi_test::write_file(bridge_dir / ".mcp_port", std::to_string(wevi_test::free_port()));
  wevi_test::ScopedEnv env;
  env.set("NODE_PATH", modules.string());

  env.set("WEVI_ZIVARA_DATA_DIR", bridge_dir.string());
  const auto ours_stdio = stdio_calls({WEVI_REMOTE_PATH, "--mcp"}, "wevi_list_devices");
  const auto peer_stdio = stdio_calls({"node", echo, "stdio"}, "echo");
  report("stdio", ours_stdio, peer_stdio, "call_stdio_vs_sdk_echo");

  env.set("WEVI_ZIVARA_DATA_DIR", endpoint_dir.string());
  wevi_test::Peer fixture({MCP_ENDPOINT_FIXTURE_PATH});
  wevi_test::Peer sdk_http({"node", echo, "http"});
  const auto fixture_port = wevi_bench::mcp_started_port(fixture), sdk_port = wevi_bench::mcp_started_port(sdk_http);
  const std::string token = wevi_test::read_file(endpoint_dir / ".mcp_token").value_or("");
  const auto ours_http = fixture_port ? http_calls(fixture_port, token, "wevi_list_devices") : std::nullopt;
  const auto peer_http = sdk_port ? http_calls(sdk_port, token, "echo") : std::nullopt;
  report("http", ours_http, peer_http, "call_http_vs_sdk_echo");
  return ours_stdio && peer_stdio && ours_http && peer_http ? 0 : 1;
}
