#include <gtest/gtest.h>

#include <sys/mman.h>

#include <nlohmann/json.hpp>

#include "store_test_util.hpp"
#include "zivara/vault/fork_race.hpp"
#include "zivara/vault_stores/mcp_audit_tail.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace vault = wevi_zivara::vault;
using vault::PersistedMcpLocalPolicy;
using wevi_test::file_text;
using wevi_test::write_file;

namespace {

constexpr PersistedMcpLocalPolicy kDefaults{};

class McpPolicy : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir / "mcp_policy.json"; }
  wevi_test::TempDir dir;
};

TEST_F(McpPolicy, ReadsWhatTheFileSaysAndFailsClosedWhenDamaged) {
  EXPECT_EQ(vault::load_mcp_local_policy(dir.path()), kDefaults) << "no file";
  EXPECT_EQ(vault::load_mcp_local_policy(""), kDefaults) << "no data directory";
  struct Case {
    std::string text;
    PersistedMcpLocalPolicy policy;
  };
  const Case cases[] = {
      {R"({"global_paused": true})", {true, true, true}},
      {R"({"gateway_enabled":false,"allow_agent_operate":false,"global_paused":false,"other":[1]})",
       {false, false, false}},
      {"[false]", {false, true, false}},
      {"[true,false,true]", {true, false, true}},
      {R"({"gateway_enabled": "yes"})", vault::kClosedMcpLocalPolicy},
      {R"({"global_paused": true, "global_paused": false})", vault::kClosedMcpLocalPolicy},
      {R"({"gateway_enabled": null})", vault::kClosedMcpLocalPolicy},
      {"[true,true,true,true]", vault::kClosedMcpLocalPolicy},
      {"", vault::kClosedMcpLocalPolicy},
      {"{", vault::kClosedMcpLocalPolicy},
  };
  for (const Case& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(vault::load_mcp_local_policy(dir.path()), c.policy) << c.text;
  }
  EXPECT_FALSE(vault::kClosedMcpLocalPolicy.gateway_enabled);
  EXPECT_FALSE(vault::kClosedMcpLocalPolicy.allow_agent_operate);

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(vault::load_mcp_local_policy(dir.path()), vault::kClosedMcpLocalPolicy) << "unreadable";
}

TEST_F(McpPolicy, SavedIndentedInFieldOrder) {
  ASSERT_TRUE(vault::save_mcp_local_policy(dir.path(), {true, false, true}));
  EXPECT_EQ(file_text(file()),
            "{\n  \"gateway_enabled\": true,\n  \"allow_agent_operate\": false,\n  \"global_paused\": true\n}");
  EXPECT_EQ(wevi_test::file_mode(file()), 0600u);
  auto no_dir = vault::save_mcp_local_policy("", kDefaults);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "MCP policy data_dir is unavailable");
}

TEST_F(McpPolicy, EachUpdateKeepsTheOtherWritersField) {
  ASSERT_TRUE(vault::persist_mcp_gateway_enabled(dir.path(), false));
  ASSERT_TRUE(vault::persist_mcp_engine_policy(dir.path(), true, true));
  EXPECT_EQ(vault::load_mcp_local_policy(dir.path()), (PersistedMcpLocalPolicy{false, true, true}));
  ASSERT_TRUE(vault::persist_mcp_gateway_enabled(dir.path(), true));
  EXPECT_EQ(vault::load_mcp_local_policy(dir.path()), (PersistedMcpLocalPolicy{true, true, true}));
  EXPECT_FALSE(std::filesystem::exists(dir / ".migrate.lock"));
  EXPECT_TRUE(vault::persist_mcp_engine_policy("", false, false)) << "an engine without data directory skips";
}

TEST_F(McpPolicy, UpdatingADamagedFileStaysClosedUntilTheUserOpensIt) {
  write_file(file(), "{broken");
  ASSERT_TRUE(vault::persist_mcp_engine_policy(dir.path(), false, true));
  EXPECT_EQ(vault::load_mcp_local_policy(dir.path()), (PersistedMcpLocalPolicy{false, false, true}));
  ASSERT_TRUE(vault::persist_mcp_gateway_enabled(dir.path(), true));
  EXPECT_EQ(vault::load_mcp_local_policy(dir.path()), (PersistedMcpLocalPolicy{true, false, true}));
}

TEST_F(McpPolicy, FailedSaveIsReported) {
  const auto not_a_dir = dir / "plain-file";
  write_file(not_a_dir, "x");
  auto failed = vault::persist_mcp_gateway_enabled(not_a_dir, false);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST_F(McpPolicy, ConcurrentWritersInSeveralProcessesKeepBothChanges) {
  // A counter shared with the forked children hands each its role.
  auto* turn =
      static_cast<int*>(::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(turn, MAP_FAILED);
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(vault::save_mcp_local_policy(dir.path(), kDefaults));
    *turn = 0;
    const auto path = dir.path();
    auto results = wevi_test::race_in_children(2, [&] {
      const bool gateway = __atomic_fetch_add(turn, 1, __ATOMIC_SEQ_CST) == 0;
      auto r = gateway ? vault::persist_mcp_gateway_enabled(path, false)
                       : vault::persist_mcp_engine_policy(path, true, true);
      return std::string(r ? "ok" : r.error());
    });
    ASSERT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(vault::load_mcp_local_policy(dir.path()), (PersistedMcpLocalPolicy{false, true, true}));
  }
  ::munmap(turn, sizeof(int));
}

class McpAuditTail : public ::testing::Test {
 protected:
  std::vector<nlohmann::json> tail(std::size_t limit) { return vault::read_mcp_audit_tail(dir.path(), limit); }
  wevi_test::TempDir dir;
};

TEST_F(McpAuditTail, NewestFirstWithinTheLimit) {
  std::string text;
  for (int i = 1; i <= 300; ++i)
    text += nlohmann::json{{"n", i}}.dump() + (i % 3 ? "\n" : "\r\n") + (i % 7 ? "" : "  \n\n");
  write_file(dir / "mcp_audit.jsonl", text);
  auto three = tail(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0]["n"], 300);
  EXPECT_EQ(three[1]["n"], 299);
  EXPECT_EQ(three[2]["n"], 298);
  EXPECT_EQ(tail(0).size(), 1u);
  auto most = tail(500);
  ASSERT_EQ(most.size(), 200u);
  EXPECT_EQ(most.back()["n"], 101);
}

TEST_F(McpAuditTail, LinesThatAreNotJsonComeBackRaw) {
  write_file(dir / "mcp_audit.jsonl", "{\"a\":1}\nnot json at all\r\n{\"cut\":\n\xFF\n");
  auto entries = tail(10);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (nlohmann::json{{"raw", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(entries[1], (nlohmann::json{{"raw", "{\"cut\":"}}));
  EXPECT_EQ(entries[2], (nlohmann::json{{"raw", "not json at all"}}));
  EXPECT_EQ(entries[3], (nlohmann::json{{"a", 1}}));
}

TEST_F(McpAuditTail, ReadsOnlyTheLastWindowOfALargeLog) {
  // 200 KiB of 1,000-byte lines: the window holds 131 whole lines after the cut one.
  std::string text;
  const int lines = 205;
  for (int i = 0; i < lines; ++i) {
    std::string line = nlohmann::json{{"n", i}, {"pad", ""}}.dump();
    line.insert(line.size() - 2, std::string(999 - line.size(), 'x'));
    text += line + "\n";
  }
  ASSERT_EQ(text.size(), 205'000u);
  write_file(dir / "mcp_audit.jsonl", text);
  auto entries = tail(200);
  const std::size_t whole_in_window = vault::kMcpAuditTailBytes / 1000;  // the partial one is dropped
  ASSERT_EQ(entries.size(), whole_in_window);
  for (const auto& e : entries) EXPECT_FALSE(e.contains("raw")) << "never the partial line at the cut";
  EXPECT_EQ(entries.back()["n"], lines - static_cast<int>(whole_in_window));
}

TEST_F(McpAuditTail, AWindowWithoutLineFeedGivesNothing) {
  write_file(dir / "mcp_audit.jsonl", "{}\n" + std::string(vault::kMcpAuditTailBytes, 'x'));
  EXPECT_TRUE(tail(10).empty());
  EXPECT_TRUE(vault::read_mcp_audit_tail("", 10).empty());
  EXPECT_TRUE(vault::read_mcp_audit_tail(dir / "missing", 10).empty());
}

}  // namespace
