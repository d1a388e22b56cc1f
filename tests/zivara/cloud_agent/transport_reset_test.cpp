// The reset of the network transports after a change of network.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent_cloud_support.hpp"
#include "support/io_loop.hpp"
#include "zivara/cloud/agent/punch_limits.hpp"
#include "zivara/cloud/agent/transport_reset.hpp"
#include "zivara/cloud/client/relay_certs.hpp"
#include "zivara/portmap/snapshot.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
namespace cloud = wevi_zivara::cloud;
namespace portmap = wevi_zivara::portmap;

class TransportResetTest : public CloudReportsTest {};

TEST_F(TransportResetTest, NewClientsForLaterUsersWhileEarlierCloudClientsKeepTheirs) {
  const auto shared_before = cloud::shared_http_client();
  const auto direct_before = cloud::direct_http_client();
  const auto earlier = cloud::CloudClient::create(cloud_.base_url());
  cloud::PREFER_DIRECT_HTTP.store(true);

  cloud::reset_network_transports();

  EXPECT_FALSE(cloud::PREFER_DIRECT_HTTP.load());
  EXPECT_FALSE(cloud::shared_http_client() == shared_before);
  EXPECT_FALSE(cloud::direct_http_client() == direct_before);
  EXPECT_TRUE(earlier.shared_http() == shared_before);
  EXPECT_TRUE(earlier.direct_http() == direct_before);
  const auto later = cloud::CloudClient::create(cloud_.base_url());
  EXPECT_TRUE(later.shared_http() == cloud::shared_http_client());
  EXPECT_TRUE(later.direct_http() == cloud::direct_http_client());
  // A request on the earlier client still goes out on its old clients.
  auto key = run(earlier.fetch_authority_pubkey());
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*key, cloud_.authority_pubkey_hex());
}

TEST_F(TransportResetTest, ThePublicAddressAndThePortMappingAreForgotten) {
  const auto c = client();
  auto seen = run(c.whoami());
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_EQ(c.cached_whoami_nonblocking(), *seen);

  portmap::PortMapSnapshot mapped;
  mapped.updated_at = std::chrono::steady_clock::now();
  mapped.method = portmap::kMethodPcp;
  mapped.tcp_external_port = 40000;
  mapped.external_ipv4 = portmap::Ipv4{198, 51, 100, 7};
  ASSERT_TRUE(portmap::portmap_state().store(mapped));

  cloud::reset_network_transports();

  // Nothing is known until a new answer comes (the call starts that refresh).
  EXPECT_EQ(c.cached_whoami_nonblocking(), std::nullopt);
  auto snapshot = portmap::portmap_state().snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot, portmap::PortMapSnapshot{});
}

TEST_F(TransportResetTest, RelayCertificatesAndPunchAnswersAreForgotten) {
  wevi_proto::cloud::OfficialRelayNodeCert cert;
  cert.node_id = "n1";
  cert.ws_url = "wss://relay.example";
  const auto now = wevi_zivara::rt::MonoTime{} + 1s;
  cloud::official_relay_cert_cache().store(cloud_.base_url(), std::string(64, 'a'), {cert}, now);
  ASSERT_TRUE(cloud::official_relay_cert_cache().read(cloud_.base_url(), 300s, now).has_value());
  ASSERT_EQ(cloud::try_acquire_punch_hole_slot("dev-1", 7, now), std::nullopt);  // asks, and is recorded
  cloud::record_punch_hole_response("dev-1", 7, {"198.51.100.7:40000"});
  ASSERT_EQ(cloud::try_acquire_punch_hole_slot("dev-1", 7, now), std::vector<std::string>{"198.51.100.7:40000"});

  cloud::reset_network_transports();

  EXPECT_EQ(cloud::official_relay_cert_cache().read(cloud_.base_url(), 300s, now), std::nullopt);
  EXPECT_EQ(cloud::official_relay_cert_cache().any_key(), std::nullopt);
  EXPECT_EQ(cloud::punch_hole_cooldown().size(), 0u);
  EXPECT_EQ(cloud::try_acquire_punch_hole_slot("dev-1", 7, now), std::nullopt);  // asks again
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Each HTTP client runs a thread of its own: a reset in a process that never made one
// starts none, and the first use afterwards does. In a child process that starts clean.
bool reset_before_any_request_builds_nothing() {
  const std::size_t before = thread_count();
  cloud::reset_network_transports();
  const std::size_t after_reset = thread_count();
  (void)cloud::shared_http_client();
  const std::size_t after_use = thread_count();
  std::fprintf(stderr, "threads %zu, after the reset %zu, after a use %zu\n", before, after_reset, after_use);
  return after_reset == before && after_use > after_reset;
}

TEST(TransportResetFresh, AResetBeforeAnyRequestBuildsNoClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(reset_before_any_request_builds_nothing() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wevi_test
