// The file tools through the MCP SDK's client over the real `wevi-remote --mcp`, with our
// host as a child process (file reads and writes granted to agents): a text written and
// read back, a random file up and down compared with sha256sum, listing, stat and
// deletion, and a refusal as an error result.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "sdk_client.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/mcp_port.hpp"
#include "support/run_program.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Walks one scratch folder, "/sdk", through its whole life on the host: created by the first
// write, filled, listed, and removed with what it holds. All calls go into one plan that is run in
// a single client session, and the answers are checked afterwards by their position in it.
TEST(FsToolsThroughTheSdk, OverTheStdioBridge) {
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH, {"", {{"mcp_allow_file_write", true}}});
  ASSERT_NE(host.start(), 0) << host.describe();
  const fs::path data = root.path() / "bridge-data";
  fs::create_directories(data);
  wevi_zivara::vault::save_saved_host_bookmarks(data, {host.bookmark()});
  wevi_test::write_mcp_port(data);
  const fs::path local = root.path() / "local";
  fs::create_directories(local);
  {
    // A fixed seed gives the same bytes on each run. The size is 1,048,579, three bytes past 1
    // MiB, so a transfer that drops a short tail shows up.
    std::mt19937 rng(43);
    std::ofstream out(local / "up.bin", std::ios::binary);
    for (int i = 0; i < (1 << 20) + 3; ++i) out.put(static_cast<char>(rng()));
  }
  // The length 6 is needed because the text holds two NULs: without it the string would stop after
  // 4 bytes. The literal is split because "\x7fE" would be read as one longer hex escape.
  wevi_test::write_file(host.home() / "blob.bin", std::string("\x7f"
                                                              "ELF\0\0",
                                                              6));
  // Has characters of two and three bytes, so size() is 28 for 22 characters; the byte counts
  // below are compared with 28.
  const std::string text = "Grüße aus dem SDK, 你好\n";

  auto call = [](std::string name, json args) {
    return json{{"name", std::move(name)}, {"arguments", std::move(args)}};
  };
  // The order matters: the upload goes into the folder made by the text write, the listing runs
  // before mkdir, and the last stat follows the deletion. Adding or moving a call shifts the
  // indexes used below.
  const json plan{
      {"stdio",
       {{"command", WEVI_REMOTE_PATH}, {"args", {"--mcp"}}, {"env", {{"WEVI_ZIVARA_DATA_DIR", data.string()}}}}},
      {"host_id", host.host_id},
      {"calls",
       {
           call("wevi_set_mode", {{"mode", "background"}}),
           call("wevi_fs_write_text", {{"path", "/sdk/note.txt"}, {"content", text}}),
           call("wevi_fs_read_text", {{"path", "/sdk/note.txt"}}),
           call("wevi_fs_upload", {{"local_path", (local / "up.bin").string()}, {"zivara_dir", "/sdk"}}),
           call("wevi_fs_download", {{"zivara_path", "/sdk/up.bin"}, {"local_path", (local / "down.bin").string()}}),
           call("wevi_fs_list", {{"path", "/sdk"}}),
           call("wevi_fs_stat", {{"path", "/sdk/up.bin"}}),
           call("wevi_fs_mkdir", {{"path", "/sdk/empty"}}),
           call("wevi_fs_read_text", {{"path", "/blob.bin"}}),
           call("wevi_fs_delete", {{"path", "/sdk"}}),
           call("wevi_fs_stat", {{"path", "/sdk"}}),
       }}};
  const json out = wevi_test::run_sdk_client(plan);
  ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
  EXPECT_EQ(out.at("errors"), json::array());
  ASSERT_EQ(out.at("connect").at("host_id"), host.host_id) << out.dump(2);
  const json& calls = out.at("calls");
  ASSERT_EQ(calls.size(), 11u) << out.dump(2);
  // Just the read of blob.bin, index 8, is an error. The stat of the deleted folder at index 10
  // succeeds and reports its absence in the result.
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].at("isError"), i == 8) << i << ": " << calls[i].dump();
  auto result = [&](std::size_t i) -> const json& { return calls.at(i).at("structuredContent"); };

  EXPECT_EQ(result(0).at("mode"), "background");
  EXPECT_EQ(result(1).at("bytes_written"), text.size());
  EXPECT_EQ(result(2), (json{{"content", text},
                             {"ok", true},
                             {"path", "/sdk/note.txt"},
                             {"total_bytes", text.size()},
                             {"truncated", false}}));
  EXPECT_EQ(result(3).at("dedup_hit"), false);
  EXPECT_EQ(result(4), (json{{"bytes", (1 << 20) + 3}, {"local_path", (local / "down.bin").string()}, {"ok", true}}));
  const std::string sent = wevi_test::sha256sum_hex((local / "up.bin").string());
  // Guards the next comparison: two failed hashes could otherwise be equal and pass.
  EXPECT_EQ(sent.size(), 64u);
  EXPECT_EQ(wevi_test::sha256sum_hex((local / "down.bin").string()), sent);
  std::vector<std::string> names;
  for (const auto& e : result(5).at("listing").at("entries")) names.push_back(e.at("name"));
  // Listing order is not part of the check. "empty" is absent because it is made two calls later.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"note.txt", "up.bin"}));
  EXPECT_EQ(result(6).at("entry").at("size_bytes"), (1 << 20) + 3);
  EXPECT_EQ(result(7).at("path"), "/sdk/empty");
  EXPECT_EQ(result(8).at("error").at("code"), "BINARY_FILE_REJECTED");
  EXPECT_EQ(result(9).at("deleted"), true);
  EXPECT_EQ(result(10).at("exists"), false);
  EXPECT_FALSE(fs::exists(host.home() / "sdk"));
  EXPECT_TRUE(!fs::exists(data / "mcp_tmp") || fs::is_empty(data / "mcp_tmp")) << "no scratch folder stays";
}

}  // namespace
