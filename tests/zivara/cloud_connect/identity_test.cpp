// The outer wrapper of a race: the attempt id and expected host the race's
// own connects carry, the refusal of a host other than the target (and
// which pins that leaves), and the directory key check on first contact.
#include <gtest/gtest.h>

#include "connect_fixture.hpp"

namespace wevi_test::cloud_connect {
namespace {

namespace e2ee = wevi_zivara::e2ee;

class ReachedHostCheck : public ScriptedRelayRace {
 protected:
  // A node whose one direct address answers nothing; the relay reaches `via`.
  cc::SmartConnectInputs through_relay(std::string target_id, const LoopbackHost& via) {
    relay_.address = via.address;
    auto net = loopback_net();
    net.profile.lan_head_start_ms = 0;
    net.profile.relay_p2p_tiebreak_ms = 0;
    return inputs(node_of(std::move(target_id), {"127.0.0.9:1"}), via.backend->pin, net);
  }
  // Connects straight to `host` once, which pins its key.
  void pin_by_connecting(const LoopbackHost& host) {
    cl::ConnectArgs a;
    a.address = host.address;
    a.client_name = "c";
    a.client_platform = "linux";
    a.security_pin = host.backend->pin;
    auto c = rt_.run(cl::connect_with_account(a, {}));
    ASSERT_TRUE(c) << c.error();
    (*c)->disconnect();
  }
};

TEST_F(ReachedHostCheck, AnotherHostIsRefusedAndOnlyThePinThisRaceMadeGoes) {
  LoopbackHost other(fresh_host_id("other"));
  const std::string target = fresh_host_id("target");
  auto r = run(through_relay(target, other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cc::smart_connect_identity_mismatch_text(target, other.host_id));
  EXPECT_TRUE(r.error().starts_with("HOST_IDENTITY_MISMATCH: "));
  EXPECT_FALSE(e2ee::get_global_pinned_host_key(other.host_id));
  ASSERT_TRUE(relay_.client);
  EXPECT_TRUE(holds_within([&] { return !relay_.client->is_connected(); }));

  // A pin of that host from before the race stays.
  LoopbackHost known(fresh_host_id("known"));
  pin_by_connecting(known);
  const auto before = e2ee::get_global_pinned_host_key(known.host_id);
  ASSERT_TRUE(before);
  relay_.client.reset();
  auto again = run(through_relay(fresh_host_id("target"), known));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("HOST_IDENTITY_MISMATCH: ")) << again.error();
  EXPECT_EQ(e2ee::get_global_pinned_host_key(known.host_id), before);
}

TEST_F(ReachedHostCheck, TheRaceCarriesTheAttemptIdAndTheTrimmedTarget) {
  LoopbackHost host(fresh_host_id("host"));
  auto in = through_relay("  " + host.host_id + " ", host);
  in.context.attempt_id = "att_0123456789abcdef";
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  r->first->disconnect();
  ASSERT_TRUE(relay_.seen);
  EXPECT_EQ(relay_.seen->context.attempt_id, "att_0123456789abcdef");
  EXPECT_EQ(relay_.seen->context.expected_host_id, host.host_id);

  // Without one a fresh id; a blank target sets no expected host and reaches any host.
  relay_.seen.reset();
  auto blank = run(through_relay("   ", host));
  ASSERT_TRUE(blank) << blank.error();
  blank->first->disconnect();
  ASSERT_TRUE(relay_.seen && relay_.seen->context.attempt_id);
  EXPECT_TRUE(relay_.seen->context.attempt_id->starts_with("att_"));
  EXPECT_EQ(relay_.seen->context.attempt_id->size(), 20u);
  EXPECT_FALSE(relay_.seen->context.expected_host_id);
}

TEST_F(ReachedHostCheck, FirstContactChecksTheDirectoryKey) {
  struct Case {
    const char* name;
    bool key_of_host;
    std::size_t length;
    bool admitted;
  };
  const Case cases[] = {
      {"the host's own key", true, 64, true},
      {"another key", false, 64, false},
      {"a key of 63 characters is not checked", false, 63, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHost host(fresh_host_id("dir"));
    const std::string own = host.backend->host_identity_keypair()->public_key_hex();
    std::string key = c.key_of_host ? own : std::string(64, own[0] == 'a' ? 'b' : 'a');
    key.resize(c.length);
    auto in = through_relay(host.host_id, host);
    in.target.public_key_hex = " " + key + " ";
    auto r = run(std::move(in));
    EXPECT_EQ(r.has_value(), c.admitted) << (r ? "" : r.error());
    if (r) {
      r->first->disconnect();
      EXPECT_EQ(e2ee::get_global_pinned_host_key(host.host_id), own);
    } else {
      EXPECT_TRUE(r.error().starts_with("HOST_IDENTITY_MISMATCH: ")) << r.error();
      EXPECT_FALSE(e2ee::get_global_pinned_host_key(host.host_id));
    }
  }
}

}  // namespace
}  // namespace wevi_test::cloud_connect
