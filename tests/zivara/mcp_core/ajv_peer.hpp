#pragma once
// Ajv (draft 2020-12, strict) from tests/peers/npm as the judge of argument cases over a
// tool catalogue: ajv_check.js compiles every input schema and decides each case.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_files.hpp"

namespace wevi_test::mcp_core {

inline bool have_node() { return std::system("node --version > /dev/null 2>&1") == 0; }

inline std::filesystem::path npm_peer_modules() { return std::filesystem::path(WEVI_NPM_PEERS_DIR) / "node_modules"; }

// {"compiled": n, "valid": [bool, ...]} for `cases` ([[tool, args], ...]); none (with a
// test failure) when Ajv did not run.
inline std::optional<nlohmann::json> ajv_verdicts(const nlohmann::json& catalogue, const nlohmann::json& cases) {
  wevi_test::TempDir dir;
  std::ofstream(dir.path() / "catalogue.json") << catalogue.dump();
  std::ofstream(dir.path() / "cases.json") << cases.dump();
  const std::string cmd = "NODE_PATH='" + npm_peer_modules().string() + "' node '" +
                          (std::filesystem::path(WEVI_MCP_CORE_TEST_DIR) / "ajv_check.js").string() + "' '" +
                          dir.file("catalogue.json") + "' '" + dir.file("cases.json") + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed";
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) {
    ADD_FAILURE() << out;
    return std::nullopt;
  }
  return nlohmann::json::parse(out);
}

}  // namespace wevi_test::mcp_core
