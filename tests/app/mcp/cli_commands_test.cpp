// `wevi-remote mcp status` and `mcp config` as black boxes: golden output without a
// gateway (the data directory names a port nothing listens on) and with the endpoint
// fixture live on the data directory, the `mcp` grammar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "support/mcp_port.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class McpCommands : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    fs::permissions(data_, fs::perms::owner_all);
    env_.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    port_ = std::to_string(wevi_test::write_mcp_port(data_));
  }
  wevi_test::ProgramRun mcp(std::vector<std::string> words) {
    words.insert(words.begin(), {WEVI_REMOTE_PATH, "mcp"});
    return wevi_test::run_program(words, "");
  }
  // The display version, from the version line "wevi <version>".
  std::string version() {
    const auto line = wevi_test::run_program({WEVI_REMOTE_PATH, "--version"}, "").out;
    return line.starts_with("wevi ") && line.ends_with('\n') ? line.substr(5, line.size() - 6) : "<" + line + ">";
  }

  wevi_test::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  std::string port_;
  wevi_test::ScopedEnv env_;
};

TEST_F(McpCommands, StatusWithoutAGateway) {
  const auto text = mcp({"status"});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "Wevi Zivara MCP Gateway (" + version() +
                          ")\n"
                          "  Mode:       Headless In-Process Fallback (GUI not running)\n"
                          "  Gateway:    none for this data directory: nothing of this user listens on 127.0.0.1:" +
                          port_ +
                          "\n"
                          // No endpoint: whatever listens on the port is not this directory's.
                          "  Protocol:   2025-03-26\n"
                          "  Tools:      41\n"
                          "  Data Dir:   " +
                          data_.string() + "\n");
  const auto as_json = mcp({"status", "--json", "--json"});
  EXPECT_EQ(as_json.status, 0);
  EXPECT_EQ(as_json.out,
            "{\n"
            "  \"backend_mode\": \"headless_in_process\",\n"
            "  \"data_dir\": \"" +
                data_.string() +
                "\",\n"
                "  \"gui_mcp_running\": false,\n"
                "  \"http_url\": \"http://127.0.0.1:" +
                port_ +
                "/mcp\",\n"
                "  \"ok\": true,\n"
                "  \"port\": " +
                port_ +
                ",\n"
                "  \"protocol_version\": \"2025-03-26\",\n"
                "  \"tool_count\": 41\n"
                "}\n");
  EXPECT_TRUE(fs::exists(data_ / ".mcp_token")) << "the probe made the token";
}

TEST_F(McpCommands, StatusWithTheEndpointLive) {
  wevi_test::Peer endpoint({MCP_ENDPOINT_FIXTURE_PATH, "--port", "0"});
  const auto line = endpoint.wait_line("listening on 127.0.0.1:");
  ASSERT_TRUE(line) << endpoint.describe();
  const auto text = mcp({"status"});
  EXPECT_EQ(text.status, 0);
  std::istringstream lines(text.out);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  EXPECT_EQ(l2, "  Mode:       Live GUI HTTP Proxy (shared P2P sessions & 24h leases)");
  EXPECT_EQ(l3, "  Endpoint:   http://127.0.0.1:" + *line + "/mcp");
  const json status = json::parse(mcp({"status", "--json"}).out);
  EXPECT_EQ(status.at("backend_mode"), "gui_http_proxy");
  EXPECT_EQ(status.at("gui_mcp_running"), true);
  EXPECT_EQ(status.at("port"), std::stoi(*line));
}

TEST_F(McpCommands, ConfigStdioAndHttp) {
  const auto stdio = mcp({"config", "--http", "--stdio"});
  EXPECT_EQ(stdio.status, 0);
  // This data directory is not the default one: the agent is told which it is.
  EXPECT_EQ(stdio.out,
            "{\n  \"mcpServers\": {\n    \"wevi-remote\": {\n      \"args\": [\n        \"mcp\",\n"
            "        \"stdio\"\n      ],\n      \"command\": \"" +
                fs::canonical(WEVI_REMOTE_PATH).string() +
                "\",\n      \"env\": {\n        \"WEVI_ZIVARA_DATA_DIR\": \"" + data_.string() +
                "\"\n      }\n    }\n  }\n}\n");
  {
    // The default data directory needs no word.
    wevi_test::ScopedEnv home;
    home.set("HOME", (dir_.path() / "home").string());
    home.unset("WEVI_ZIVARA_DATA_DIR");
    const json plain = json::parse(mcp({"config"}).out);
    EXPECT_FALSE(plain["mcpServers"]["wevi-remote"].contains("env")) << plain.dump();
    EXPECT_EQ(plain["mcpServers"]["wevi-remote"]["args"], json::array({"mcp", "stdio"}));
  }
  const std::string token(40, 'c');
  wevi_test::write_file(data_ / ".mcp_token", " " + token + "\n");
  auto http_config = [&](const std::string& port) {
    return "{\n  \"mcpServers\": {\n    \"wevi-remote\": {\n      \"headers\": {\n"
           "        \"Authorization\": \"Bearer " +
           token + "\"\n      },\n      \"url\": \"http://127.0.0.1:" + port + "/mcp\"\n    }\n  }\n}\n";
  };
  // The command probes nothing, so no other process's gateway changes the default port.
  fs::remove(data_ / ".mcp_port");
  EXPECT_EQ(mcp({"config", "--http"}).out, http_config("17581")) << "no port file: the default port";
  wevi_test::write_file(data_ / ".mcp_port", "17590");
  const auto http = mcp({"config", "--stdio", "--http"});
  EXPECT_EQ(http.status, 0);
  EXPECT_EQ(http.out, http_config("17590"));
}

// A data directory left open to others (by an older version, by hand or a loose umask) is
// closed at start without following links, and a token file that is not a private file of
// ours is never used: clients get a new token and the link's target stays as it was.
TEST_F(McpCommands, AStartClosesTheDataDirectoryAndRefusesATokenThatIsNotOurs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& token, const fs::path& outside)> make;
    bool kept;         // the planted token is the one handed out
    const char* says;  // on standard error, when it is not
  };
  const std::string planted(64, 'e');
  const Case cases[] = {
      {"a link to a world-readable token", [](auto& t, auto& o) { fs::create_symlink(o, t); }, false,
       "is a symbolic link"},
      {"a token of another user",
       [&](auto& t, auto&) { wevi_test::write_file(t, planted), (void)::chown(t.c_str(), 4242, 4242); }, false,
       "owned by uid 4242"},
      // Only its owner could have opened it up; it is closed before anyone reads it, and
      // the clients already configured with it keep working.
      {"our own token left 0644", [&](auto& t, auto&) { wevi_test::write_file(t, planted), ::chmod(t.c_str(), 0644); },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).find("another user") != std::string_view::npos && ::geteuid() != 0) continue;
    fs::remove_all(data_);
    fs::create_directories(data_ / "crash_guard");
    fs::create_directories(data_ / "diagnostics");
    port_ = std::to_string(wevi_test::write_mcp_port(data_));
    const fs::path record = data_ / "crash_guard" / "pending_a1.json";
    wevi_test::write_file(record, "{}");
    const fs::path outside = dir_.path() / "outside";
    wevi_test::write_file(outside, planted);
    wevi_test::write_file(dir_.path() / "log_target", "someone else's file\n");
    fs::create_symlink(dir_.path() / "log_target", data_ / "diagnostics" / "wevi-diag.log");
    for (const auto& p : {outside, dir_.path() / "log_target", record}) ::chmod(p.c_str(), 0644);
    for (const auto& p : {data_, data_ / "crash_guard", data_ / "diagnostics"}) ::chmod(p.c_str(), 0755);
    c.make(data_ / ".mcp_token", outside);

    const auto run = mcp({"config", "--http"});
    EXPECT_EQ(run.status, 0) << run.err;
    const json config = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(config.is_discarded()) << run.out;
    const std::string header = config["mcpServers"]["wevi-remote"]["headers"]["Authorization"];
    const std::string stored = wevi_test::file_text(data_ / ".mcp_token");
    EXPECT_EQ(header, "Bearer " + stored);
    EXPECT_EQ(header == "Bearer " + planted, c.kept) << header;
    if (c.kept) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("wevi mcp config --http"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::is_symlink(data_ / ".mcp_token"));
    for (const auto& [path, mode] : {std::pair{data_, 0700u},
                                     {data_ / "crash_guard", 0700u},
                                     {data_ / "diagnostics", 0700u},
                                     {record, 0600u},
                                     {data_ / ".mcp_token", 0600u}})
      EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()), mode) << path;
    EXPECT_EQ(wevi_test::file_text(outside), planted) << "a link's target is left as it is";
    EXPECT_EQ(wevi_test::file_text(dir_.path() / "log_target"), "someone else's file\n");
    for (const auto& p : {outside, dir_.path() / "log_target"})
      EXPECT_EQ(static_cast<unsigned>(fs::status(p).permissions()), 0644u) << p;
    EXPECT_TRUE(fs::is_symlink(data_ / "diagnostics" / "wevi-diag.log"));
  }
}

TEST_F(McpCommands, Grammar) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
    bool help;
  };
  const std::vector<Case> cases = {
      {{"config", "-h", "--bogus"}, 0, "", true},
      {{"config", "--bogus", "-h"}, 2, "error: unknown flag '--bogus' for 'wevi mcp config'\n", false},
      {{"status", "--verbose"}, 2, "error: unknown flag '--verbose' for 'wevi mcp status'\n", false},
      {{"help"}, 0, "", true},
      {{"serve"}, 2, "error: unknown mcp subcommand 'serve'; expected stdio|status|config\n", false},
      {{"stdio", "--whatever"}, 0, "", false},
      {{"stdio", "--help"}, 0, "", true},
      {{}, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const auto r = mcp(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Help is the page of the mcp word asked about.
    EXPECT_EQ(r.out.starts_with("Usage: wevi-remote mcp"), c.help) << r.out;
  }
}

}  // namespace
