// The file tools over real clients of our host session server with the host tests' fake
// backend, for what our own host never answers: the control and scope checks in their
// order before any argument is read, refusals of a locked screen or of MCP work passed
// through with the dirtiness of each tool, failures in the middle of a transfer, and the
// text answer of `wevi_fs_read_text` from its downloaded head (binary window, replaced
// UTF-8, an unreadable file).
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/client/client_fixture.hpp"
#include "zivara/mcp_core/fs_tools.hpp"

namespace {

using namespace wevi_test::mcp_core;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kFsTools[] = {"wevi_fs_list",      "wevi_fs_stat",       "wevi_fs_mkdir",  "wevi_fs_delete",
                                    "wevi_fs_read_text", "wevi_fs_write_text", "wevi_fs_upload", "wevi_fs_download"};

bool writes_files(std::string_view tool) {
  return tool == "wevi_fs_mkdir" || tool == "wevi_fs_delete" || tool == "wevi_fs_write_text" ||
         tool == "wevi_fs_upload";
}
// The tools that work in view mode (only a pause stops them).
bool reads_in_view_mode(std::string_view tool) {
  return tool == "wevi_fs_list" || tool == "wevi_fs_stat" || tool == "wevi_fs_read_text";
}

class FsToolsFakeHost : public wevi_test::client::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    auto t = wevi_test::client::target("display-0");
    t.resolution = {1920, 1080};
    t.capabilities.mcp = wevi_proto::McpTargetCapabilities{};
    t.capabilities.mcp->mcp_allowed = true;
    t.capabilities.mcp->allow_file_read = true;
    t.capabilities.mcp->allow_file_write = true;
    auto read_only = t;
    read_only.id = "read-only";
    read_only.capabilities.mcp->allow_file_write = false;
    auto write_only = t;
    write_only.id = "write-only";
    write_only.capabilities.mcp->allow_file_read = false;
    backend_->set_targets({t, read_only, write_only});
    start();
    fs::create_directories(backend_->files_dir());
    auto c = connect(*backend_->pin);
    ASSERT_TRUE(c) << c.error();
    client = *c;
    host->add_client(client);
    host_id = client->identity.host_id;
  }
  void TearDown() override {
    if (client) client->disconnect();
    ClientFixture::TearDown();
  }
  json call(const std::string& name, json arguments) {
    return call_tool(runtime_, *engine, name, std::move(arguments));
  }
  json ok(const std::string& name, json arguments) { return ok_content(call(name, std::move(arguments))); }
  json error_of(const std::string& name, json arguments) { return error_content(call(name, std::move(arguments))); }
  void mode(mc::McpControlMode m) { ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, m, 0, std::nullopt)); }
  // Scratch folders left below "mcp_tmp".
  std::size_t scratch_left() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir.path() / "mcp_tmp", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  wevi_test::TempDir dir;
  wevi_test::TempDir local;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(dir.path());
  std::shared_ptr<mc::McpAdapterEngine> engine = mc::McpAdapterEngine::create(host);
  mc::ClientHandle client;
  std::string host_id;
};

TEST_F(FsToolsFakeHost, ControlThenScopeBeforeAnyArgument) {
  // Arguments of the schema's shape that every tool would refuse: the checks come first.
  const auto bad_for = [](const std::string& tool) {
    if (tool == "wevi_fs_list") return json::object();
    if (tool == "wevi_fs_upload") return json{{"local_path", ""}};
    if (tool == "wevi_fs_write_text") return json{{"path", ""}, {"content", "x"}};
    return json{{"path", ""}};
  };
  const std::string view_only =
      "session is currently in 'view' mode; call wevi_set_mode with mode='background' (or "
      "mode='operate') first";
  for (const std::string tool : kFsTools) {
    SCOPED_TRACE(tool);
    const json bad = bad_for(tool);
    mode(mc::McpControlMode::View);
    engine->ui_set_human_pause(host_id, true);
    EXPECT_EQ(error_of(tool, bad).at("code"), "PAUSED_BY_HUMAN");
    engine->ui_set_human_pause(host_id, false);
    if (tool == "wevi_fs_list") {
      EXPECT_EQ(ok(tool, bad).at("listing").at("current_path"), "") << "no path";
    } else if (reads_in_view_mode(tool)) {
      EXPECT_EQ(error_of(tool, bad).at("message"), "missing or empty required string argument 'path'")
          << "past the checks in view mode";
    } else {
      EXPECT_EQ(error_of(tool, bad),
                (json{{"code", "MODE_VIEW_ONLY"}, {"dirty", false}, {"message", view_only}, {"retryable", false}}));
    }
    mode(mc::McpControlMode::Background);
    json other_target = bad;
    other_target["target_id"] = writes_files(tool) ? "read-only" : "write-only";
    const json denied = error_of(tool, other_target);
    EXPECT_EQ(denied.at("code"), "MCP_SCOPE_DENIED") << denied.dump();
    EXPECT_EQ(denied.at("dirty"), false);
  }
  // The upload's call lease lets one call of a view session run in background.
  mode(mc::McpControlMode::View);
  EXPECT_EQ(error_of("wevi_fs_upload", {{"local_path", ""}, {"lease_mode", "background"}}).at("message"),
            "missing or empty required string argument 'local_path'");
  EXPECT_EQ(engine->effective_triad_and_lease(host_id, false).first.mode, mc::McpControlMode::View);
}

TEST_F(FsToolsFakeHost, HostRefusalsPassThroughWithEachToolsDirtiness) {
  mode(mc::McpControlMode::Background);
  std::ofstream(backend_->files_dir() / "a.txt") << "text";
  const fs::path src = local.path() / "up.txt";
  std::ofstream(src) << "up";
  const json calls[] = {
      {{"tool", "wevi_fs_list"}, {"args", json::object()}},
      {{"tool", "wevi_fs_stat"}, {"args", {{"path", "a.txt"}}}},
      {{"tool", "wevi_fs_mkdir"}, {"args", {{"path", "d"}}}},
      {{"tool", "wevi_fs_delete"}, {"args", {{"path", "a.txt"}}}},
      {{"tool", "wevi_fs_read_text"}, {"args", {{"path", "a.txt"}}}},
      {{"tool", "wevi_fs_write_text"}, {"args", {{"path", "b.txt"}, {"content", "x"}}}},
      {{"tool", "wevi_fs_upload"}, {"args", {{"local_path", src.string()}}}},
      {{"tool", "wevi_fs_download"}, {"args", {{"path", "a.txt"}, {"local_dir", local.path().string()}}}},
  };
  struct Refusal {
    std::function<void(bool)> set;
    std::string code;
  } refusals[] = {
      {[&](bool on) { backend_->refuse_mcp = on; }, "PERM_MCP_DISABLED"},
      {[&](bool on) { backend_->screen_locked = on; }, "HOST_SCREEN_LOCKED"},
  };
  for (const auto& r : refusals) {
    r.set(true);
    for (const auto& c : calls) {
      const std::string tool = c.at("tool");
      SCOPED_TRACE(tool + " " + r.code);
      const json e = error_of(tool, c.at("args"));
      EXPECT_EQ(e.at("code"), r.code) << e.dump();
      EXPECT_EQ(e.at("dirty"), false) << "a refusal changed nothing";
    }
    r.set(false);
  }
  EXPECT_EQ(scratch_left(), 0u);
  EXPECT_TRUE(fs::exists(backend_->files_dir() / "a.txt"));
  EXPECT_FALSE(fs::exists(backend_->pushed_dir()));

  // Failures the host words in its own way: dirty where the tool may have acted.
  const json missing = error_of("wevi_fs_delete", {{"path", "nowhere"}});
  EXPECT_EQ(missing.at("code"), "EXECUTION_FAILED");
  EXPECT_EQ(missing.at("dirty"), true);
  EXPECT_EQ(error_of("wevi_fs_mkdir", {{"path", "../up"}}).at("dirty"), true);
  EXPECT_EQ(error_of("wevi_fs_list", {{"path", "../up"}}).at("dirty"), false);
  EXPECT_EQ(error_of("wevi_fs_download", {{"path", "nowhere"}, {"local_dir", local.path().string()}}).at("dirty"),
            true);
  EXPECT_EQ(error_of("wevi_fs_read_text", {{"path", "nowhere"}}).at("dirty"), false);
  EXPECT_EQ(scratch_left(), 0u) << "the failed read left no scratch folder";
}

TEST(FsReadTextAnswer, FromTheDownloadedHead) {
  wevi_test::TempDir dir;
  auto file_with = [&](const std::string& bytes) {
    const fs::path p = dir.path() / "t.txt";
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  const std::string binary_message =
      "target file appears to be binary (contains NUL bytes); use wevi_fs_download instead of wevi_fs_read_text";
  struct Case {
    std::string bytes;
    std::uint64_t max_bytes, total;
    std::optional<std::string> content;  // none: rejected as binary
    bool truncated;
  } cases[] = {
      {"0123456789", 0, 10, "", true},
      {"0123456789", 10, 10, "0123456789", false},
      {"0123456789", 4, 1'000'000, "0123", true},
      {"0123456789", 64, 1'000'000, "0123456789", true},  // the head of a larger file
      {std::string(8'191, 'a') + '\0', 9'000, 8'192, std::nullopt, false},
      {std::string(8'192, 'a') + '\0', 9'000, 8'193, std::string(8'192, 'a') + '\0', false},
      {std::string(8'192, 'a') + '\0', 100, 8'193, std::string(100, 'a'), true},
      {"ok \xff\xfe end \xe4\xb8", 64, 12, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD", false},
      {"\xe4\xb8\xad", 2, 3, "\xEF\xBF\xBD", true},  // a character cut at the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 16) + " " + std::to_string(c.max_bytes));
    const auto got = mc::text_from_downloaded_file(file_with(c.bytes), c.max_bytes, c.total);
    if (!c.content) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), mc::McpStructuredError::new_error("BINARY_FILE_REJECTED", binary_message, false, false));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got,
              (json{{"content", *c.content}, {"ok", true}, {"total_bytes", c.total}, {"truncated", c.truncated}}));
  }
  // A file that cannot be read is a failure, not an empty text.
  for (const fs::path& unreadable : {dir.path() / "missing.txt", dir.path()}) {
    const auto got = mc::text_from_downloaded_file(unreadable, 64, 10);
    ASSERT_FALSE(got) << unreadable;
    EXPECT_EQ(got.error().code, "IO_ERROR");
    EXPECT_TRUE(got.error().message.starts_with("failed to read downloaded file: ")) << got.error().message;
    EXPECT_FALSE(got.error().dirty);
  }
}

}  // namespace
