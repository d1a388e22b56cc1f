// The device-list tool with a large cached mesh directory: `wevi_list_devices` over the
// loopback MCP endpoint (the endpoint fixture: an engine over the command line's host)
// with a fresh "mesh_peers_cache.json" of 1,000 nodes, against the SDK's McpServer
// (npm `@modelcontextprotocol/sdk`, locked in tests/peers/npm; bench/mcp_gateway/sdk_echo.js)
// answering the same JSON from a tool of its own. One POST per fresh connection, 300 calls after
// 20 not counted: "ratio device_list_vs_sdk_echo <x>", x the peer's time over ours.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "proto/cloud/mesh_node.hpp"
#include "support/mcp_http.hpp"
#include "support/mesh_nodes.hpp"
#include "support/peers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr int kNodes = 1000;
constexpr int kCalls = 300;
constexpr int kWarmUp = 20;

// The structured result of one call, none when it failed.
std::optional<json> call(std::uint16_t port, const std::string& token, const std::string& tool, int id) {
  const auto body = wevi_bench::mcp_post_once(port, token, wevi_bench::mcp_tool_call(id, tool));
  if (!body || !wevi_bench::mcp_answered(*body, id)) return std::nullopt;
  const json reply = json::parse(*body, nullptr, false);
  const json& result = reply.at("result");
  if (result.value("isError", false) || !result.contains("structuredContent")) return std::nullopt;
  return result.at("structuredContent");
}

// Microseconds per call over kCalls after kWarmUp, each checked by `good`; none on a failure.
std::optional<double> time_calls(const std::function<std::optional<json>(int)>& one,
                                 const std::function<bool(const json&)>& good) {
  for (int i = 1; i <= kWarmUp; ++i)
    if (auto r = one(i); !r || !good(*r)) return std::nullopt;
  const auto t0 = SteadyClock::now();
  for (int i = kWarmUp + 1; i <= kWarmUp + kCalls; ++i)
    if (auto r = one(i); !r || !good(*r)) return std::nullopt;
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count() / kCalls;
}

}  // namespace

int main() {
  const fs::path modules = fs::path(WEVI_NPM_PEERS_DIR) / "node_modules";
  if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
    std::fprintf(stderr, "bench_mcp_devices: run scripts/install-deps (npm ci in tests/peers/npm)\n");
    return 1;
  }
  wevi_test::TempDir dir;
  const fs::path data = dir.path() / "endpoint";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  const fs::path cache = data / "mesh_peers_cache.json";
  wevi_test::write_file(cache, wevi_proto::cloud::write_mesh_nodes_pretty(wevi_bench::synthetic_mesh_nodes(kNodes)));
  wevi_test::ScopedEnv env;
  env.set("NODE_PATH", modules.string());
  env.set("WEVI_ZIVARA_DATA_DIR", data.string());
  wevi_test::Peer fixture({MCP_ENDPOINT_FIXTURE_PATH});
  const auto ours_port = wevi_bench::mcp_started_port(fixture);
  const std::string token = wevi_test::read_file(data / ".mcp_token").value_or("");
  if (!ours_port) return 1;
  // Written just before; once older than 30 s a refresh finds no cloud and no private
  // cloud to ask and leaves it as it is.
  auto fresh_call = [&](int id) { return call(ours_port, token, "wevi_list_devices", id); };
  const auto first = fresh_call(1);
  if (!first || first->value("devices", json::array()).size() != kNodes) {
    std::fprintf(stderr, "bench_mcp_devices: the device list does not hold the %d nodes\n", kNodes);
    return 1;
  }
  wevi_test::write_file(dir.path() / "answer.json", first->dump());
  wevi_test::Peer sdk(
      {"node", std::string(WEVI_BENCH_MCP_GATEWAY_DIR) + "/sdk_echo.js", "http", dir.file("answer.json")});
  const auto sdk_port = wevi_bench::mcp_started_port(sdk);

  auto same_list = [&](const json& r) { return r.value("devices", json::array()).size() == kNodes; };
  const auto ours = time_calls(fresh_call, same_list);
  const auto peer =
      sdk_port ? time_calls([&](int id) { return call(sdk_port, token, "answer", id); }, same_list) : std::nullopt;
  std::printf("device list of %d nodes: ours %s us/call, SDK echo %s us/call\n", kNodes,
              ours ? std::to_string(*ours).c_str() : "failed", peer ? std::to_string(*peer).c_str() : "failed");
  if (ours && peer) std::printf("ratio device_list_vs_sdk_echo %.2f\n", *peer / *ours);
  return ours && peer ? 0 : 1;
}
