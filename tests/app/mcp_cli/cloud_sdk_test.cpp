// A device known only to the cloud, reached by the MCP SDK's client (npm
// `@modelcontextprotocol/sdk`, tests/app/mcp/sdk_client.js) through both of our MCP
// hosts: `wevi-remote --mcp` without a gateway (the application's host over the data
// directory's state) and the loopback HTTP endpoint (the endpoint fixture: the command
// line's host). The data directory holds a stored cloud session on the test cloud, whose
// listing names our host as a child process; the host's local user lets the connect in.
#include <gtest/gtest.h>

#include <future>

#include "app/mcp/sdk_client.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/mcp_cloud.hpp"
#include "support/peers.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace cc = wevi_zivara::cloud;

class CloudThroughSdk : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.started());
    ASSERT_NE(child.start(), 0) << child.describe();
    ASSERT_TRUE(
        cloud.reply("/v1/mesh/nodes", {{"json", json::array({wevi_test::mesh_node_json(
                                                    child.host_id, child.address(), child.key_hex, "Cloud Only")})}}));
  }
  // A data directory signed in to the test cloud, smart connect kept on loopback.
  fs::path data_dir(const std::string& name) {
    const fs::path data = root.path() / name;
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    wevi_test::write_quiet_net_profile(data);
    // The application takes a stored session only with a lease its cloud's key signed.
    wevi_test::write_file(data / "cloud_authority_pubkey.txt", cloud.authority_pubkey_hex());
    const auto lease = cloud.sign_lease(std::string(64, 'a'), "user-1");
    auto read = wevi_proto::json::read_text<wevi_proto::cloud::DeviceMeshLease>(lease.dump());
    EXPECT_TRUE(read);
    if (read)
      EXPECT_TRUE(cc::save_cloud_session(data, {cloud.base_url(), wevi_proto::cloud::SecretText(token), "rt", *read}));
    return data;
  }
  // Runs the SDK client's plan, letting the host's local user approve the connect.
  json run_approving(const json& plan) {
    auto client = std::async(std::launch::async, [plan] { return wevi_test::run_sdk_client(plan); });
    EXPECT_TRUE(child.peer().wait_output("approval requested ")) << child.describe();
    EXPECT_TRUE(child.answer_approval(true));
    return client.get();
  }
  void check(const json& out, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(out.contains("fatal")) << out.dump();
    const json devices = out.at("list_devices").at("devices");
    json row;
    for (const auto& d : devices)
      if (d.value("host_id", "") == child.host_id) row = d;
    ASSERT_TRUE(row.is_object()) << devices.dump();
    EXPECT_EQ(row.at("source"), "cloud_mesh_cache");
    EXPECT_EQ(row.at("host_name"), "Cloud Only");
    EXPECT_EQ(row.at("connected"), false);
    EXPECT_EQ(out.at("connect").value("host_id", ""), child.host_id) << out.at("connect").dump();
    EXPECT_EQ(out.at("connect").value("transport_kind", ""), "direct_p2p");
    EXPECT_EQ(out.at("failure").at("error").at("code"), "CREDENTIAL_REQUIRED");
    EXPECT_EQ(out.dump().find(token), std::string::npos) << "no token in any answer";
  }

  wevi_test::TempDir root;
  wevi_test::CloudFixture cloud;
  wevi_test::ChildHost child{root.path() / "host", HOST_FIXTURE_PATH};
  std::string token = "at-sdk-" + wevi_test::random_token();
};

TEST_F(CloudThroughSdk, TheApplicationsHostOverTheStdioBridge) {
  const fs::path data = data_dir("bridge");
  wevi_test::write_mcp_port(data);
  const auto before = cloud.requests_for("/v1/mesh/nodes").size();
  const json out = run_approving(
      {{"stdio",
        {{"command", WEVI_REMOTE_PATH}, {"args", {"--mcp"}}, {"env", {{"WEVI_ZIVARA_DATA_DIR", data.string()}}}}},
       {"host_id", child.host_id}});
  check(out, "wevi-remote --mcp");
  // The list's refresh, the connect's listing and the failed connect's listing.
  EXPECT_EQ(cloud.requests_for("/v1/mesh/nodes").size(), before + 3);
  EXPECT_EQ(wevi_test::file_mode(data / "mesh_peers_cache.json"), 0600u);
}

TEST_F(CloudThroughSdk, TheCommandLinesHostOverTheLoopbackEndpoint) {
  const fs::path data = data_dir("endpoint");
  wevi_test::ScopedEnv env;
  env.set("WEVI_ZIVARA_DATA_DIR", data.string());
  wevi_test::Peer endpoint({MCP_ENDPOINT_FIXTURE_PATH});
  const auto line = endpoint.wait_line("listening on 127.0.0.1:");
  ASSERT_TRUE(line) << endpoint.describe();
  const std::string token_file = wevi_test::read_file(data / ".mcp_token").value_or("");
  const json out = run_approving(
      {{"http", {{"url", "http://127.0.0.1:" + std::to_string(std::stoi(*line)) + "/mcp"}, {"token", token_file}}},
       {"host_id", child.host_id}});
  check(out, "the loopback endpoint");
  EXPECT_EQ(wevi_test::file_mode(data / "mesh_peers_cache.json"), 0600u);
}

}  // namespace
