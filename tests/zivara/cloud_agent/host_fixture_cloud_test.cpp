// Our host program with its mesh agent beside it: host_fixture's
// --cloud-base and --cloud-token-file against the test cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/host_stage.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"

namespace wevi_test {
namespace {

// The token file the host reads its access token from.
std::filesystem::path token_file(const HostStage& stage, const std::string& text) {
  const auto p = stage.tmp.path() / "token";
  std::ofstream(p) << text;
  return p;
}

std::vector<std::string> host_command(const std::string& base, const std::filesystem::path& token) {
  return {HOST_FIXTURE_PATH,    "--port",      "0", "--no-lan-discovery", "--no-port-mapping", "--cloud-base", base,
          "--cloud-token-file", token.string()};
}

TEST(HostFixtureCloud, TheHostRegistersItselfWithItsListenerPortAndItsTargets) {
  HostStage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  CloudFixture cloud;
  ASSERT_TRUE(cloud.started());
  Peer host(host_command(cloud.base_url(), token_file(stage, "  at-host-fixture\n")));
  ASSERT_TRUE(host.started()) << host.describe();
  const auto line = host.wait_line("listening on ");
  ASSERT_TRUE(line) << host.describe();
  // "0.0.0.0:<port> host_id=<id> ..."
  std::istringstream in(*line);
  std::string addr, id;
  in >> addr >> id;
  const int port = std::stoi(addr.substr(addr.find(':') + 1));

  auto conn = cloud.wait_signal_open();
  ASSERT_TRUE(conn) << host.describe();
  ASSERT_TRUE(cloud.wait_signal_messages(conn->conn, "register_device", 1)) << host.describe();
  const auto p = cloud.signal_messages(conn->conn, "register_device").at(0)["payload"];
  EXPECT_EQ(p["access_token"], "at-host-fixture");
  EXPECT_EQ("host_id=" + p["registration"]["device_id"].get<std::string>(), id);
  EXPECT_EQ(p["registration"]["wrp_port"], port);
  EXPECT_EQ(p["registration"]["os_platform"], "linux");
  EXPECT_FALSE(p["registration"]["targets"].empty()) << p.dump();
  // The agent fetched the cloud's authority key; the host keeps it in its data directory.
  EXPECT_TRUE(wait_until([&] {
    return file_text(stage.tmp.path() / "data" / "cloud_authority_pubkey.txt") == cloud.authority_pubkey_hex();
  })) << host.describe();

  // SIGTERM stops the agent with a Close before the host stops.
  host.stop();
  EXPECT_TRUE(cloud.wait_signal_frames(conn->conn, "close", 1)) << host.describe();
}

TEST(HostFixtureCloud, TheCloudOptionsAreCheckedBeforeHosting) {
  HostStage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  const auto blank = token_file(stage, " \n");
  const struct {
    const char* name;
    std::vector<std::string> argv;
    const char* says;
  } cases[] = {
      {"base alone", {HOST_FIXTURE_PATH, "--cloud-base", "http://127.0.0.1:1"}, "go together"},
      {"WAN discovery without a cloud", {HOST_FIXTURE_PATH, "--wan-discovery"}, "goes with --cloud-base"},
      {"blank token", host_command("http://127.0.0.1:1", blank), "no access token"},
      {"missing token file", host_command("http://127.0.0.1:1", stage.tmp.path() / "absent"), "no access token"},
  };
  for (const auto& c : cases) {
    Peer host(c.argv);
    EXPECT_EQ(host.wait_exit(), 2) << c.name << host.describe();
    EXPECT_NE(host.log().find(c.says), std::string::npos) << c.name << host.log();
  }
}

}  // namespace
}  // namespace wevi_test
