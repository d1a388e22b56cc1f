// The command and terminal tools through the MCP SDK's stdio client over the real
// `wevi-remote --mcp`, with our host as a child process: a command's exit code and
// output, a terminal opened, written to, read back, refused an unknown signal and closed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk_client.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/mcp_port.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

using nlohmann::json;
using wevi_test::run_sdk_client;

TEST(TermToolsOverSdk, CommandAndTerminalThroughTheBridge) {
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(host.start(), 0) << host.describe();
  const auto data = root.path() / "controller-data";
  std::filesystem::create_directories(data);
  wevi_zivara::vault::save_saved_host_bookmarks(data, {host.bookmark()});
  wevi_test::write_mcp_port(data);
  const json calls = json::array({
      {{"name", "wevi_set_mode"}, {"arguments", {{"mode", "background"}}}},
      {{"name", "wevi_exec_command"},
       {"arguments", {{"command", "sh"}, {"args", {"-c", "echo sdk; exit 4"}}, {"shell", "direct"}}}},
      {{"name", "wevi_term_open"},
       {"arguments", {{"shell", "/bin/sh"}, {"persistent", false}, {"env", {{"PS1", ""}}}, {"title", "agent"}}}},
      {{"name", "wevi_term_write"}, {"arguments", {{"term_id", "$term_id"}, {"input", "echo \"@@\"SDK\n"}}}},
      {{"name", "wevi_term_read"},
       {"arguments", {{"term_id", "$term_id"}, {"incremental", false}, {"wait_ms", 100}}},
       {"until", "@@SDK\\n"}},
      {{"name", "wevi_term_signal"}, {"arguments", {{"term_id", "$term_id"}, {"signal", "sigbogus"}}}},
      {{"name", "wevi_term_close"}, {"arguments", {{"term_id", "$term_id"}, {"force_kill", true}}}},
  });
  const json out = run_sdk_client(
      {{"stdio",
        {{"command", WEVI_REMOTE_PATH}, {"args", {"--mcp"}}, {"env", {{"WEVI_ZIVARA_DATA_DIR", data.string()}}}}},
       {"host_id", host.host_id},
       {"calls", calls}});
  ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
  EXPECT_EQ(out.at("errors"), json::array());
  const json& r = out.at("calls");
  ASSERT_EQ(r.size(), calls.size()) << out.dump(2);
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].at("isError"), i == 5) << i << ": " << r[i].dump();

  const json& exec = r[1].at("structuredContent");
  EXPECT_EQ(exec.at("exit_code"), 4);
  EXPECT_EQ(exec.at("stdout"), "sdk\n");
  EXPECT_EQ(exec.at("timed_out"), false);
  const json& session = r[2].at("structuredContent").at("session");
  EXPECT_EQ(session.at("custom_title"), "agent");
  EXPECT_EQ(session.at("cols"), 120);
  EXPECT_EQ(session.at("rows"), 36);
  const std::string id = session.at("term_id");
  EXPECT_EQ(r[3].at("structuredContent").at("confirmation"), "delivered");
  const json& read = r[4].at("structuredContent");
  EXPECT_EQ(read.at("mode"), "full_ring");
  EXPECT_NE(read.at("text").get<std::string>().find("@@SDK\n"), std::string::npos) << read.dump();
  EXPECT_EQ(
      r[5].at("structuredContent").at("error"),
      (json{{"code", "INVALID_ARGUMENT"},
            {"details", {{"field", "signal"}}},
            {"dirty", false},
            {"message", R"(argument 'signal' must be one of "sigint", "sigterm", "sigkill", "sigtstp", "sighup", )"
                        R"("eof", got "sigbogus")"},
            {"retryable", false}}));
  EXPECT_EQ(r[6].at("structuredContent").at("closed_term_id"), id);
  for (const auto& s : r[6].at("structuredContent").at("remaining_sessions")) EXPECT_NE(s.at("term_id"), id);
  EXPECT_EQ(out.at("disconnect").at("ok"), true);
}

}  // namespace
