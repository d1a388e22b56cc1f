#pragma once
// Runs sdk_client.js (the MCP SDK's client over its stdio transport, the server started
// by the SDK) with a plan; what it printed as JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/host_fixture/child_host.hpp"
#include "support/mcp_port.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_test {

inline nlohmann::json run_sdk_client(const nlohmann::json& plan) {
  const std::filesystem::path modules = std::filesystem::path(WEVI_NPM_PEERS_DIR) / "node_modules";
  EXPECT_TRUE(std::filesystem::exists(modules / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps (npm ci in tests/peers/npm)";
  TempDir dir;
  write_file(dir.path() / "plan.json", plan.dump());
  ScopedEnv env;
  env.set("NODE_PATH", modules.string());
  const auto r =
      run_program({"node", std::string(WEVI_APP_MCP_TEST_DIR) + "/sdk_client.js", dir.file("plan.json")}, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const nlohmann::json out = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << r.out << r.err;
  return out;
}

// The plan for `wevi-remote --mcp` on a data directory under `root` that knows `host` by
// bookmark and names no live gateway: connect to it, make `calls`, disconnect.
inline nlohmann::json bridge_plan_for(const std::filesystem::path& root, const ChildHost& host, nlohmann::json calls) {
  const auto data = root / "bridge-data";
  std::filesystem::create_directories(data);
  wevi_zivara::vault::save_saved_host_bookmarks(data, {host.bookmark()});
  write_mcp_port(data);
  return nlohmann::json{
      {"stdio",
       {{"command", WEVI_REMOTE_PATH}, {"args", {"--mcp"}}, {"env", {{"WEVI_ZIVARA_DATA_DIR", data.string()}}}}},
      {"host_id", host.host_id},
      {"calls", std::move(calls)}};
}

}  // namespace wevi_test
