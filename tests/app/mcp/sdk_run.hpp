#pragma once
// The SDK's client (sdk_client.js) run once with a plan; its JSON answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace wevi_test::mcp {

inline nlohmann::json run_sdk_client(const nlohmann::json& plan) {
  namespace fs = std::filesystem;
  const fs::path modules = fs::path(WEVI_NPM_PEERS_DIR) / "node_modules";
  EXPECT_TRUE(fs::exists(modules / "@modelcontextprotocol" / "sdk"))
      << "run scripts/install-deps (npm ci in tests/peers/npm)";
  wevi_test::TempDir dir;
  wevi_test::write_file(dir.path() / "plan.json", plan.dump());
  wevi_test::ScopedEnv env;
  env.set("NODE_PATH", modules.string());
  const auto r = wevi_test::run_program(
      {"node", std::string(WEVI_APP_MCP_TEST_DIR) + "/sdk_client.js", dir.file("plan.json")}, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const nlohmann::json out = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << r.out << r.err;
  return out;
}

}  // namespace wevi_test::mcp
