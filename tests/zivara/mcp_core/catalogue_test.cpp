// The tool catalogue against its committed golden file and Ajv (draft 2020-12, strict),
// and the suggestions for unknown tool names.
#include <gtest/gtest.h>

#include "ajv_peer.hpp"
#include "support/temp_files.hpp"
#include "zivara/mcp_core/arg_schema.hpp"
#include "zivara/mcp_core/catalogue.hpp"
#include "zivara/mcp_core/idem.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using nlohmann::json;
using wevi_test::mcp_core::ajv_verdicts;
using wevi_test::mcp_core::have_node;
using wevi_test::mcp_core::npm_peer_modules;

const std::filesystem::path kTestDir = WEVI_MCP_CORE_TEST_DIR;

TEST(Catalogue, MatchesTheGoldenFile) {
  const auto golden = wevi_test::read_file(kTestDir / "data" / "mcp_tools.json");
  ASSERT_TRUE(golden.has_value());
  const json defs = mc::build_mcp_tool_definitions();
  EXPECT_EQ(defs.dump(2), *golden);
  EXPECT_EQ(defs, json::parse(*golden));
  EXPECT_EQ(defs, mc::build_mcp_tool_definitions());
}

TEST(Catalogue, ShapeOfEveryEntry) {
  const json defs = mc::build_mcp_tool_definitions();
  ASSERT_EQ(defs.size(), 41u);
  int mutating = 0, sensitive = 0;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const json& d = defs[i];
    const std::string name = d["name"];
    EXPECT_EQ(name, mc::kMcpToolNames[i]);
    EXPECT_EQ(d.size(), 4u) << name;
    EXPECT_EQ(d["annotations"].size(), 3u) << name;
    const json& s = d["inputSchema"];
    EXPECT_EQ(s.size(), 4u) << name;
    EXPECT_EQ(s["type"], "object");
    EXPECT_EQ(s["additionalProperties"], false);
    EXPECT_EQ(s["properties"]["idem_key"]["type"], "string") << name;
    for (const auto& r : s["required"]) {
      EXPECT_NE(r, "idem_key");
      EXPECT_TRUE(s["properties"].contains(r.get<std::string>())) << name << " " << r;
    }
    mutating += mc::is_mutating_mcp_tool(name);
    sensitive += mc::is_sensitive_or_mutating_mcp_tool(name);
  }
  EXPECT_EQ(mutating, 23);
  EXPECT_EQ(sensitive, 34);
  EXPECT_EQ(defs[0]["inputSchema"]["properties"].size(), 1u);
  EXPECT_EQ(defs[0]["inputSchema"]["required"], json::array());
  // Members come out sorted.
  EXPECT_TRUE(defs[0].dump().starts_with(R"({"annotations":{"destructiveHint":false,"openWorldHint":false,)"));
  EXPECT_TRUE(defs[6]["inputSchema"]["properties"].dump().starts_with(R"({"args":)"));
  EXPECT_EQ(defs[6]["inputSchema"]["properties"]["max_output_bytes"]["maximum"].dump(), "2097152");
  EXPECT_EQ(defs[6]["inputSchema"]["properties"]["env"]["additionalProperties"], (json{{"type", "string"}}));
  EXPECT_EQ(defs[18]["inputSchema"]["properties"]["max_bytes"],
            (json{{"maximum", 2097152}, {"minimum", 64}, {"type", "integer"}}));
  EXPECT_EQ(defs[19]["inputSchema"]["required"], (json{"path", "content"}));
  const std::string write_desc = defs[9]["description"];
  EXPECT_NE(write_desc.find("'\\n' or '\\r'"), std::string::npos);
  const std::string scroll = defs[28]["description"];
  EXPECT_EQ(scroll.size(), 222u);
  EXPECT_NE(scroll.find("\u2248"), std::string::npos);
  // The nested objects carry no "idem_key" and no "additionalProperties".
  const json& rect = defs[26]["inputSchema"]["properties"]["rect"];
  EXPECT_FALSE(rect["properties"].contains("idem_key"));
  EXPECT_FALSE(rect.contains("additionalProperties"));
  const json& step = defs[32]["inputSchema"]["properties"]["steps"]["items"];
  EXPECT_FALSE(step["properties"].contains("idem_key"));
  EXPECT_FALSE(step.contains("additionalProperties"));
}

TEST(Catalogue, AjvCompilesEverySchemaAndDecidesExamples) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(std::filesystem::exists(npm_peer_modules() / "ajv"))
      << "run scripts/install-deps (npm ci in tests/peers/npm)";
  struct Case {
    std::string tool;
    json args;
    bool valid;
  };
  json steps9 = json::array(), steps8 = json::array();
  for (int i = 0; i < 9; ++i) steps9.push_back({{"kind", "wait"}, {"ms", 5}});
  for (int i = 0; i < 8; ++i) steps8.push_back({{"kind", "wait"}, {"ms", 5}});
  const std::vector<Case> cases = {
      {"wevi_action_sequence", {{"steps", steps9}}, false},
      {"wevi_action_sequence", {{"steps", steps8}}, true},
      {"wevi_action_sequence", {{"steps", json::array()}}, false},
      {"wevi_action_sequence", {{"steps", {{{"x", 1}}}}}, false},
      {"wevi_action_sequence", {{"steps", {{{"kind", "wait"}, {"ms", 0}}}}}, false},
      {"wevi_action_sequence", {{"steps", {{{"kind", "wait"}, {"ms", 3001}}}}}, false},
      {"wevi_action_sequence", {{"steps", {{{"kind", "move"}}}}}, false},
      {"wevi_action_sequence", {{"steps", {{{"kind", "click"}, {"x", 1.5}, {"extra", true}}}}}, true},
      {"wevi_screen_capture", {{"rect", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"note", "extra"}}}}, true},
      {"wevi_screen_capture", {{"rect", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}}}}, false},
      {"wevi_screen_capture", {{"rect", {{"x", 0}, {"y", 0}, {"width", 4}}}}, false},
      {"wevi_tunnel_close", json::object(), true},
      {"wevi_term_read", {{"term_id", "t1"}, {"idem_key", "k"}}, true},
      {"wevi_term_read", {{"term_id", "t1"}, {"surprise", 1}}, false},
      {"wevi_pointer_action", {{"snapshot_token", "snap_1_aaaaaaaaaaaa"}, {"x", 1}}, false},
      {"wevi_pointer_action", {{"snapshot_token", "s"}, {"x", 1.25}, {"y", 2}}, true},
      {"wevi_term_resize", {{"term_id", "t"}, {"cols", 19}, {"rows", 6}}, false},
      {"wevi_connect", {{"host_id", "h"}, {"ttl_ms", 86400000}}, true},
      {"wevi_connect", {{"host_id", "h"}, {"ttl_ms", 1.5}}, false},
      {"wevi_exec_command", {{"command", "ls"}, {"max_output_bytes", 2097153}}, false},
      {"wevi_exec_command", {{"command", "ls"}, {"env", {{"A", 1}}}}, false},
      {"wevi_exec_command", {{"command", "ls"}, {"env", {{"A", "1"}}}, {"args", {"-l"}}}, true},
      {"wevi_semantic_act", json::object(), true},
      {"wevi_wait_ui", json::object(), true},
      {"wevi_system_act", {{"action", "reboot"}}, false},
  };
  json list = json::array();
  for (const auto& k : cases) list.push_back(json::array({k.tool, k.args}));
  const auto verdicts = ajv_verdicts(mc::build_mcp_tool_definitions(), list);
  ASSERT_TRUE(verdicts);
  const json& answer = *verdicts;
  EXPECT_EQ(answer["compiled"], 41);
  ASSERT_EQ(answer["valid"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answer["valid"][i].get<bool>(), cases[i].valid) << cases[i].tool << " " << cases[i].args;
    json args = cases[i].args;
    EXPECT_EQ(mc::check_tool_arguments(cases[i].tool, args).has_value(), cases[i].valid)
        << "our check: " << cases[i].tool << " " << cases[i].args;
  }
}

TEST(Suggestions, NamesThatMatchNoTool) {
  struct Case {
    std::string name;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"SCREENSHOT", "wevi_screen_capture"},
      {"  Screen-Shot ", "wevi_screen_capture"},
      {"screen_SHOT", "wevi_screen_capture"},
      {"wevi_run", "wevi_exec_command"},
      {"run", "wevi_exec_command"},
      {"wevi_fs_list", "wevi_fs_list"},
      {"WEVI_FS_LIST", "wevi_fs_list"},
      {"wevi_fs_lis", "wevi_fs_list"},
      {"fs-stat", "wevi_fs_stat"},
      // Four edits from wevi_term_list, wevi_term_open and wevi_term_read: the first wins.
      {"wevi_term_xxxx", "wevi_term_list"},
      {"wevi_fs_réad_text", "wevi_fs_read_text"},
      {"wevi_completely_unrelated", std::nullopt},
      {"zzzzzzz", std::nullopt},
      {std::string(28, 'a'), std::nullopt},
      {"wevi_capture_displays_x", "wevi_capture_displays"},
  };
  for (const auto& k : cases) EXPECT_EQ(mc::suggest_closest_mcp_tool(k.name), k.want) << k.name;
  // Whatever comes back is a catalogue name.
  for (const char* n : {"wevi_termlist", "tunnel", "key", "clip", "ui"}) {
    const auto s = mc::suggest_closest_mcp_tool(n);
    if (s) {
      EXPECT_NE(std::find(mc::kMcpToolNames.begin(), mc::kMcpToolNames.end(), *s), mc::kMcpToolNames.end()) << n;
    }
  }
}

}  // namespace
