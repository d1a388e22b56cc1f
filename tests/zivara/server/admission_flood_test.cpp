// Admission under floods of unauthenticated connections: a controller from an
// address outside the flood is still served, a trusted one too. The host runs
// in namespace a of a pair (10.77.0.1, fd77::1 of fd77::/48); floods come
// from namespace b's addresses, or from another local user on a's loopback
// addresses, and renew themselves as the host ends their connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server_fixture.hpp"
#include "support/netns.hpp"
#include "support/other_user.hpp"
#include "support/peers.hpp"
#include "support/pre_auth_flood.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"

namespace {

using namespace wevi_test::host;
namespace netns = wevi_test::netns;
namespace ev = wevi_proto::event;
using Clock = std::chrono::steady_clock;

// Addresses of namespace b: the flood's /64 and a neighbour's /64, both of
// the host's /48.
std::string v4(int last) { return "10.77.0." + std::to_string(last); }
std::string v6_flood(int last) { return "fd77:0:0:1::" + std::to_string(last); }
std::string v6_other(int last) { return "fd77:0:0:2::" + std::to_string(last); }

std::vector<std::string> addresses(std::string (*of)(int), int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(of(first + i));
  return out;
}

struct Served {
  int served = 0;
  Clock::duration worst{};
};

class AdmissionFloodTest : public testing::Test {
 protected:
  static constexpr int kAttempts = 15;
  // An attempt is served when its welcome comes within this; the floods
  // held places for 8 to 36 s, so a refusal and a long wait both count as not served.
  static constexpr std::chrono::seconds kServedWithin{5};

  void SetUp() override {
    WEVI_REQUIRE_NETNS();
    pair_ = std::make_unique<netns::Pair>();
    ASSERT_TRUE(pair_->ok);
    std::vector<std::string> b_addrs = addresses(v4, 3, 12);
    for (const auto& a : addresses(v6_flood, 2, 12)) b_addrs.push_back(a);
    for (const auto& a : addresses(v6_other, 2, 2)) b_addrs.push_back(a);
    ASSERT_TRUE(pair_->a.ip("addr add fd77::1/48 dev " + pair_->veth_a + " nodad"));
    for (const auto& a : b_addrs) {
      const bool six = a.find(':') != std::string::npos;
      ASSERT_TRUE(
          pair_->b.ip("addr add " + a + (six ? "/48" : "/24") + " dev " + pair_->veth_b + (six ? " nodad" : "")));
    }
    port_ = netns::in_netns(pair_->a.name(), [&]() -> std::uint16_t {
      auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
      stop_.emplace(std::move(tx));
      wevi_zivara::server::ListenerOptions opts;
      opts.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
      opts.udp_env = wevi_test::udp::quiet_env(&wevi_zivara::rt::system_clock(), &udp_slot_);
      auto port = wevi_zivara::server::spawn_wrp_host_server("0.0.0.0:0", backend_, rx, opts);
      EXPECT_TRUE(port.has_value()) << (port ? "" : port.error());
      return port.value_or(0);
    });
    ASSERT_NE(port_, 0);
    // A key the host trusts, paired before any flood.
    trusted_ = *wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
    backend_->enroll_trusted_controller("controller-trusted", trusted_.public_key_hex(), "Trusted", "linux");
  }
  void TearDown() override {
    if (stop_) stop_->send(true);
    EXPECT_TRUE(eventually([&] { return backend_.use_count() == 1; }));
    pair_.reset();
  }

  // `kAttempts` sign-ins from `local` to `host`, one after the other, with the
  // PIN or (when `trusted`) with the trusted key alone.
  Served sign_ins(const std::string& local, const std::string& host, bool trusted = false) {
    return netns::in_netns(pair_->b.name(), [&] {
      Served s;
      for (int i = 0; i < kAttempts; ++i) {
        const auto began = Clock::now();
        auto c = trusted ? std::make_unique<TestController>(trusted_) : std::make_unique<TestController>();
        bool ok = c->connect(port_, local, host, kServedWithin) && c->upgrade(kServedWithin) &&
                  c->handshake(kServedWithin) &&
                  c->send_request(wevi_proto::WrpRpcRequest(c->hello(trusted ? std::nullopt : backend_->pin)), 1);
        if (ok) {
          auto r = c->receive(kServedWithin);
          ok = r.message && r.message->get<ev::Welcome>();
        }
        const auto waited = Clock::now() - began;
        if (ok && waited <= kServedWithin) ++s.served;
        s.worst = std::max(s.worst, waited);
      }
      return s;
    });
  }

  static std::string report(const Served& s) {
    return std::to_string(s.served) + " of " + std::to_string(kAttempts) + " served, worst wait " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.worst).count()) + " ms";
  }

  std::unique_ptr<netns::Pair> pair_;
  std::shared_ptr<NiceFakeHostBackend> backend_ = std::make_shared<NiceFakeHostBackend>(unique_host_id());
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop_;
  wevi_zivara::udp_fast::ActiveMuxSlot udp_slot_;
  wevi_zivara::e2ee::ControllerIdentityKeypair trusted_ =
      *wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  std::uint16_t port_ = 0;
};

struct FloodCase {
  const char* name;
  const char* mode;  // see support/pre_auth_flood.hpp
  int per_address;
  std::vector<std::string> flood;  // source addresses in namespace b
  std::string target;              // the host's address the flood aims at
  std::string outsider;            // a controller's address outside the flood
  std::string outsider_target;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class LanFlood : public AdmissionFloodTest, public testing::WithParamInterface<FloodCase> {};

TEST_P(LanFlood, AControllerOutsideTheFloodIsServedAndATrustedOneToo) {
  const auto& c = GetParam();
  wevi_test::Peer flood(wevi_test::pre_auth_flood_argv(c.target, port_, c.mode, c.per_address, c.flood),
                        pair_->b.name());
  ASSERT_TRUE(flood.wait_line("holding ")) << flood.describe();
  const auto outsider = sign_ins(c.outsider, c.outsider_target);
  const auto trusted = sign_ins(c.outsider, c.outsider_target, true);
  std::printf("%s: outsider %s; trusted %s\n", c.name, report(outsider).c_str(), report(trusted).c_str());
  EXPECT_GE(outsider.served, kAttempts - 1) << report(outsider);
  EXPECT_EQ(trusted.served, kAttempts) << report(trusted);
  EXPECT_TRUE(flood.running()) << flood.describe();
}

const std::string kHost4 = "10.77.0.1", kHost6 = "fd77::1";

INSTANTIATE_TEST_SUITE_P(
    Floods, LanFlood,
    testing::Values(
        // One address: 8 sessions after the key-exchange init, or after the whole key exchange.
        FloodCase{"one_address_init", "init", 8, {v4(3)}, kHost4, v4(14), kHost4},
        FloodCase{"one_address_kex", "kex", 8, {v4(3)}, kHost4, v4(14), kHost4},
        FloodCase{"one_address_init_v6", "init", 8, {v6_flood(2)}, kHost6, v6_other(2), kHost6},
        FloodCase{"one_address_kex_v6", "kex", 8, {v6_flood(2)}, kHost6, v6_other(2), kHost6},
        // A few addresses with one or two each: silent TCP, dribbled headers, silent upgrades.
        FloodCase{"nine_addresses_tcp", "tcp", 1, addresses(v4, 3, 9), kHost4, v4(14), kHost4},
        FloodCase{"nine_addresses_dribble", "dribble", 2, addresses(v4, 3, 9), kHost4, v4(14), kHost4},
        FloodCase{"eight_addresses_upgrade", "upgrade", 1, addresses(v4, 3, 8), kHost4, v4(14), kHost4},
        FloodCase{"nine_addresses_kex", "kex", 2, addresses(v4, 3, 9), kHost4, v4(14), kHost4},
        FloodCase{"nine_addresses_dribble_v6", "dribble", 2, addresses(v6_flood, 2, 9), kHost6, v6_other(2), kHost6},
        FloodCase{"eight_addresses_upgrade_v6", "upgrade", 1, addresses(v6_flood, 2, 8), kHost6, v6_other(2), kHost6},
        // Eleven IPv6 addresses against an IPv4 controller, and the other way round.
        FloodCase{"eleven_v6_addresses_tcp", "tcp", 1, addresses(v6_flood, 2, 11), kHost6, v4(14), kHost4},
        FloodCase{"eleven_v4_addresses_tcp", "tcp", 1, addresses(v4, 3, 11), kHost4, v6_other(2), kHost6}),
    [](const auto& info) { return std::string(info.param.name); });

// Another local user holds sessions after the key-exchange init from 32
// loopback addresses, 8 each: every unauthenticated place of the host.
class LocalUserFlood : public AdmissionFloodTest, public testing::WithParamInterface<const char*> {};

TEST_P(LocalUserFlood, ALanControllerIsServed) {
  if (!wevi_test::can_run_as_other_user()) GTEST_SKIP() << "needs root to run as another user";
  const std::string lan_host = GetParam();
  std::vector<std::string> loopback;
  for (int i = 0; i < 32; ++i) loopback.push_back("127.0.0." + std::to_string(2 + i));
  wevi_test::Peer flood(
      wevi_test::as_other_user(AS_USER_PATH, wevi_test::pre_auth_flood_argv("127.0.0.1", port_, "init", 8, loopback)),
      pair_->a.name());
  ASSERT_TRUE(flood.wait_line("holding ")) << flood.describe();
  const std::string local = lan_host == kHost6 ? v6_other(2) : v4(14);
  const auto outsider = sign_ins(local, lan_host);
  const auto trusted = sign_ins(local, lan_host, true);
  std::printf("local user flood, LAN controller to %s: outsider %s; trusted %s\n", lan_host.c_str(),
              report(outsider).c_str(), report(trusted).c_str());
  EXPECT_GE(outsider.served, kAttempts - 1) << report(outsider);
  EXPECT_EQ(trusted.served, kAttempts) << report(trusted);
  EXPECT_TRUE(flood.running()) << flood.describe();
}

INSTANTIATE_TEST_SUITE_P(LanAddresses, LocalUserFlood, testing::Values("10.77.0.1", "fd77::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "ipv4" : "ipv6"); });

}  // namespace
