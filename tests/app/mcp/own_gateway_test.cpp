// The command line takes only its own data directory's gateway: with the endpoint
// fixture of directory A on the default port (in a namespace of the test's own, where
// that port is free), directory B, without a port file or with A's port but its own
// token, works in process in all its forms (a remote command, `mcp status`, `mcp stdio`
// and the `--mcp` bridge), while A's command line still finds A's gateway.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "support/mapped_objects.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kListDevices =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wevi_list_devices","arguments":{}}})"
    "\n";

class OwnGateway : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {a_, b_, home_}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all);
    }
    env_.set("HOME", home_.string());
    // Only A's engine lists a device.
    wevi_zivara::vault::save_saved_host_bookmarks(a_, {{"only-in-a", "A's host", "127.0.0.1:9"}});
  }
  // The program with `words` inside the namespace on `data_dir`.
  wevi_test::ProgramRun run(const fs::path& data_dir, std::vector<std::string> words, const std::string& input = "") {
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", data_dir.string());
    words.insert(words.begin(), {"ip", "netns", "exec", ns_.name(), WEVI_REMOTE_PATH});
    return wevi_test::run_program(std::move(words), input);
  }
  // The devices a stdio server's tools/call lists; -1 when it gave no result.
  int stdio_devices(const fs::path& data_dir, std::vector<std::string> words) {
    const auto r = run(data_dir, std::move(words), kListDevices);
    const json reply = json::parse(r.out, nullptr, false);
    if (!reply.contains("result")) {
      ADD_FAILURE() << r.out << r.err;
      return -1;
    }
    return static_cast<int>(reply.at("result").at("structuredContent").at("devices").size());
  }
  std::vector<std::string> status_lines(const fs::path& data_dir) {
    std::istringstream in(run(data_dir, {"mcp", "status"}).out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  wevi_test::TempDir dir_;
  fs::path a_ = dir_.path() / "a", b_ = dir_.path() / "b", home_ = dir_.path() / "home";
  wevi_test::ScopedEnv env_;
  wevi_test::netns::Namespace ns_{"gw"};
};

TEST_F(OwnGateway, AnotherDirectorysGatewayIsNoGateway) {
  WEVI_REQUIRE_NETNS();
  ASSERT_TRUE(ns_.ok() && ns_.lo_up());
  std::unique_ptr<wevi_test::Peer> gateway;
  {
    wevi_test::ScopedEnv env;
    env.set("WEVI_ZIVARA_DATA_DIR", a_.string());
    gateway = std::make_unique<wevi_test::Peer>(std::vector<std::string>{MCP_ENDPOINT_FIXTURE_PATH, "--port", "17581"},
                                                ns_.name());
  }
  ASSERT_EQ(gateway->wait_line("listening on 127.0.0.1:"), "17581") << gateway->describe();

  const struct {
    std::string name;
    std::optional<std::string> port_file;
    std::string found;
  } cases[] = {
      {"no port file", std::nullopt, "no port file .mcp_port in the data directory"},
      {"A's port, B's token", "17581",
       "the gateway on 127.0.0.1:17581 refused this data directory's token (HTTP 401): it serves another data "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(b_ / ".mcp_port");
    if (c.port_file) wevi_test::write_file(b_ / ".mcp_port", *c.port_file);
    const auto devices = run(b_, {"remote", "devices", "--json"});
    EXPECT_EQ(devices.status, 0) << devices.err;
    EXPECT_EQ(json::parse(devices.out, nullptr, false).value("devices", json()), json::array()) << devices.out;
    const auto lines = status_lines(b_);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "  Mode:       Headless In-Process Fallback (GUI not running)");
    EXPECT_EQ(lines[2], "  Gateway:    none for this data directory: " + c.found);
    EXPECT_EQ(json::parse(run(b_, {"mcp", "status", "--json"}).out).at("gui_mcp_running"), false);
    EXPECT_EQ(stdio_devices(b_, {"mcp", "stdio"}), 0);
    EXPECT_EQ(stdio_devices(b_, {"--mcp"}), 0);
  }

  // A's own command line: its gateway, found by its port file and token.
  const json status = json::parse(run(a_, {"mcp", "status", "--json"}).out);
  EXPECT_EQ(status.at("backend_mode"), "gui_http_proxy");
  EXPECT_EQ(status.at("port"), 17581);
  EXPECT_EQ(status_lines(a_).size(), 6u) << "no Gateway line";
  const auto devices = run(a_, {"remote", "devices", "--json"});
  EXPECT_EQ(devices.status, 0) << devices.err;
  EXPECT_EQ(json::parse(devices.out, nullptr, false).value("devices", json()).size(), 1u) << devices.out;
  // Handing the work to the gateway takes no crypto: the command never opens OpenSSL.
  std::vector<std::string> vars;
  for (auto& v : wevi_test::current_environment())
    if (!v.starts_with("WEVI_ZIVARA_DATA_DIR=")) vars.push_back(std::move(v));
  vars.push_back("WEVI_ZIVARA_DATA_DIR=" + a_.string());
  const auto mapped =
      wevi_test::run_mapping_objects({"ip", "netns", "exec", ns_.name(), WEVI_REMOTE_PATH, "remote", "devices"}, vars);
  EXPECT_EQ(mapped.status, 0);
  for (const auto& o : mapped.objects) {
    EXPECT_EQ(o.find("libssl"), o.npos) << o;
    EXPECT_EQ(o.find("libcrypto"), o.npos) << o;
  }
  EXPECT_EQ(stdio_devices(a_, {"mcp", "stdio"}), 1);
  EXPECT_EQ(stdio_devices(a_, {"--mcp"}), 1);
}

}  // namespace
