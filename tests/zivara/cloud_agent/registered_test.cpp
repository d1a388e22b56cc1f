// What `registered` starts beside the agent: the relay certificates it names go into the
// cache when they verify, an answer without profile has the profile asked for once, and
// after connecting the agent fetches the cloud's authority key while it knows none.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "host_agent_support.hpp"
#include "zivara/cloud/client/authority_key.hpp"

namespace wevi_test {
namespace {

using nlohmann::json;
const std::string kAskedProfilePath = "/v1/auth/profile";

json registered(const std::string& name, const std::string& avatar,
                const std::vector<wevi_zivara::cloud::OfficialRelayNodeCert>& relay_nodes = {}) {
  using E = wevi_proto::cloud::SignalEnvelope;
  E::Registered r;
  r.display_name = name;
  r.avatar = avatar;
  r.relay_nodes = relay_nodes;
  return json::parse(E(std::move(r)).serialize_json());
}

class Registered : public HostAgentTest {};

TEST_F(Registered, TheRelayNodesThatVerifyAreCachedForTheBaseInUse) {
  const std::uint64_t now = clock.unix_millis();
  const auto good = relay_authority.cert("wss://relay-a.example.net/v1/relay", now);
  const auto bad = wevi_zivara::cloud::test::tampered(relay_authority.cert("wss://relay-b.example.net/v1/relay", now));
  ASSERT_TRUE(cloud.script({{"cmd", "signal"}, {"on_register", registered("Desk", "", {bad, good})}}));
  start_host();
  std::optional<std::vector<wevi_zivara::cloud::OfficialRelayNodeCert>> cached;
  ASSERT_TRUE(eventually([&] { return (cached = certs.read(cloud.base_url(), 600s, clock.now())).has_value(); }));
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ(cached->at(0).ws_url, good.ws_url);
}

TEST_F(Registered, AProfileIsStoredAndOnlyAnAnswerWithoutOneAsksTheCloud) {
  ASSERT_TRUE(cloud.script({{"cmd", "signal"}, {"on_register", registered("Home", "")}}));
  start_host();
  // `online` comes first, the profile a moment later.
  ASSERT_TRUE(eventually([&] { return handle->profile_revision->load() == 1; }));
  auto p = handle->latest_profile();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::tuple(std::string("Home"), std::string(""), std::uint64_t{1}));

  send_handled(registered("", ""));
  ASSERT_TRUE(cloud.wait_requests(kAskedProfilePath, 1));
  ASSERT_TRUE(eventually([&] { return handle->profile_revision->load() == 2; }));
  p = handle->latest_profile();
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<0>(*p), "Fixture User") << "the cloud's answer";
  const auto asked = cloud.requests_for(kAskedProfilePath);
  ASSERT_EQ(asked.size(), 1u) << "one request, for the answer without profile only";
  EXPECT_EQ(asked[0]["headers"].value("authorization", ""), "Bearer " + token);
}

// The trusted key is process-wide and cannot be forgotten: this runs in a child process of
// its own that starts with no key, and reports on stderr what went wrong.
bool authority_key_fetch_holds() {
  bool ok = true;
  const auto check = [&](bool cond, const char* what) {
    if (!cond) std::fprintf(stderr, "failed: %s\n", what);
    ok = ok && cond;
  };
  ScopedEnv env;
  unset_proxies(env);
  CloudFixture fixture;
  check(fixture.started(), "the cloud fixture started");
  if (!ok) return false;
  const std::string key_path = "/v1/mesh/authority-pubkey";
  check(!wevi_zivara::cloud::trusted_cloud_authority_pubkey(), "a fresh process knows no key");
  for (int round = 1; round <= 2; ++round) {
    auto handle =
        wevi_zivara::cloud::spawn_cloud_mesh_agent(fixture.base_url(), "at-key-fetch", test_registration(), nullptr);
    check(fixture.wait_signal_open(static_cast<std::size_t>(round)).has_value(), "connected");
    check(fixture.wait_signal_messages(round, "register_device", 1), "registered");
    if (round == 1) {
      check(fixture.wait_requests(key_path, 1), "the key asked for after connecting");
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (wevi_zivara::cloud::trusted_cloud_authority_pubkey() != fixture.authority_pubkey_hex() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      check(wevi_zivara::cloud::trusted_cloud_authority_pubkey() == fixture.authority_pubkey_hex(),
            "the cloud's key pinned");
    }
    handle.stop_signal->send(true);
    check(fixture.wait_signal_frames(round, "close", 1), "stopped");
  }
  const auto asked = fixture.requests_for(key_path);
  check(asked.size() == 1, "a known key is not asked for again");
  check(!asked.empty() && !asked[0]["headers"].contains("authorization"), "asked without credentials");
  return ok;
}

TEST(AgentAuthorityKey, IsFetchedAfterConnectingWhileNoneIsKnown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(authority_key_fetch_holds() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wevi_test
