// The process-wide verdicts: the preflight report and its cache, the shared
// STUN probe and its result cache, with a manual clock and scripted peers.
#include <gtest/gtest.h>

#include <atomic>

#include <asio/use_future.hpp>

#include "support/io_loop.hpp"
#include "zivara/preflight/fake_udp.hpp"
#include "zivara/preflight/patient_resolve.hpp"
#include "zivara/preflight/preflight.hpp"

namespace wp = wevi_zivara::preflight;
namespace rt = wevi_zivara::rt;
using namespace std::chrono_literals;
using asio::ip::make_address;
using wevi_test::Answer;
using wevi_test::Bytes;
using wevi_test::FakeUdpServer;
using wevi_test::run_to_completion;

namespace {

wp::UdpPreflightReport report(wp::UdpPreflightStatus s) { return {7, s, s == wp::UdpPreflightStatus::Ok, false}; }

// A Preflight over a manual clock, a scripted self-test, a counted resolver
// and a profile naming the given servers.
struct Lab {
  rt::ManualClock clock;
  std::atomic<int> self_tests{0};
  std::atomic<int> lookups{0};
  wp::UdpPreflightStatus status = wp::UdpPreflightStatus::Ok;
  wevi_proto::policy::DynamicNetworkProfile profile;
  std::unique_ptr<wp::Preflight> p;

  explicit Lab(std::vector<std::string> servers) {
    profile.stun_servers = std::move(servers);
    profile.stun_timeout_ms = 1500;  // the longest probe window: a busy machine still answers in it
    wp::PreflightEnv env;
    env.clock = &clock;
    env.profile = [this] { return profile; };
    env.self_test = [this] {
      ++self_tests;
      return report(status);
    };
    env.resolve = [this](std::string ep, wp::Duration t) {
      ++lookups;
      return wevi_test::patient_system_resolve()(std::move(ep), t);
    };
    p = std::make_unique<wp::Preflight>(env);
  }
};

FakeUdpServer::Script answering(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return [ip, port](const Bytes& req, int) { return std::vector<Answer>{{wevi_test::xor_answer(req, ip, port)}}; };
}

// A probe on a socket of the caller's own; also says whether anything was
// left to read on it afterwards.
asio::awaitable<std::pair<std::optional<asio::ip::udp::endpoint>, bool>> own_socket_probe(wp::Preflight& p) {
  asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  auto got = co_await p.discover_stun_on_udp_socket(s, 300ms);
  s.non_blocking(true);
  std::array<char, 64> buf;
  std::error_code ec;
  s.receive(asio::buffer(buf), 0, ec);
  co_return std::pair(got, ec != asio::error::would_block);
}

}  // namespace

TEST(UdpPreflight, AllowsPeersByStatus) {
  using S = wp::UdpPreflightStatus;
  struct Case {
    S status;
    const char* peer;
    bool allowed;
  } cases[] = {{S::Ok, "8.8.8.8", true},       {S::Ok, "2001:db8::1", true},      {S::Blocked, "127.0.0.1", false},
               {S::Blocked, "::1", false},     {S::NoRoute, "127.0.0.2", true},   {S::NoRoute, "192.168.1.4", true},
               {S::NoRoute, "10.0.0.1", true}, {S::NoRoute, "8.8.8.8", false},    {S::NoRoute, "::1", true},
               {S::NoRoute, "fd00::1", false}, {S::NoRoute, "2001:db8::1", false}};
  for (const auto& c : cases) EXPECT_EQ(report(c.status).allows_peer(make_address(c.peer)), c.allowed) << c.peer;
}

TEST(UdpPreflight, StunWaitsFromTheProfileTimeOut) {
  struct Case {
    std::uint32_t timeout_ms;
    wp::Duration cap, probe, wait;
  } cases[] = {{140, 0ms, 140ms, 140ms},   {10, 0ms, 140ms, 60ms},    {5000, 0ms, 1500ms, 1500ms},
               {140, 100ms, 140ms, 100ms}, {60, 500ms, 140ms, 120ms}, {1000, 500ms, 1000ms, 500ms}};
  for (const auto& c : cases) {
    auto t = wp::stun_times(c.timeout_ms, c.cap);
    EXPECT_EQ(t.probe_timeout, c.probe) << c.timeout_ms;
    EXPECT_EQ(t.wait, c.wait) << c.timeout_ms;
  }
}

TEST(UdpPreflight, ReportIsReusedFor90Seconds) {
  Lab lab({});
  EXPECT_EQ(lab.p->execute_udp_preflight().status, wp::UdpPreflightStatus::Ok);
  lab.status = wp::UdpPreflightStatus::NoRoute;
  lab.clock.advance(89s);
  EXPECT_EQ(lab.p->execute_udp_preflight().status, wp::UdpPreflightStatus::Ok);
  EXPECT_EQ(lab.self_tests, 1);
  lab.clock.advance(1s);
  EXPECT_EQ(lab.p->execute_udp_preflight().status, wp::UdpPreflightStatus::NoRoute);
  EXPECT_EQ(lab.self_tests, 2);
  lab.p->invalidate_udp_preflight_cache();
  lab.p->execute_udp_preflight();
  EXPECT_EQ(lab.self_tests, 3);
}

TEST(StunDiscovery, SwitchedOffOrWithoutUdpSendsNothing) {
  FakeUdpServer server(answering({203, 0, 113, 7}, 1));
  for (int variant = 0; variant < 3; ++variant) {
    Lab lab({server.addr()});
    if (variant == 0) lab.profile.enable_stun_discovery = false;
    if (variant == 1) lab.status = wp::UdpPreflightStatus::NoRoute;
    if (variant == 2) lab.status = wp::UdpPreflightStatus::Blocked;
    EXPECT_FALSE(run_to_completion(lab.p->discover_stun_mapped_addr(0s))) << variant;
    EXPECT_FALSE(run_to_completion(own_socket_probe(*lab.p)).first) << variant;
    EXPECT_EQ(lab.lookups, 0) << variant;
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(StunDiscovery, ConcurrentCallersShareOneProbe) {
  FakeUdpServer server(answering({203, 0, 113, 7}, 5555));
  Lab lab({server.addr()});
  asio::io_context io;
  std::vector<std::future<std::optional<asio::ip::udp::endpoint>>> results;
  for (int i = 0; i < 10; ++i)
    results.push_back(asio::co_spawn(io, lab.p->discover_stun_mapped_addr(2s), asio::use_future));
  io.run();
  for (auto& r : results) {
    auto got = r.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address().to_string(), "203.0.113.7");
  }
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(lab.lookups, 1);
}

TEST(StunDiscovery, ResultIsReusedFor45SecondsAndAFailureFor6) {
  FakeUdpServer good(answering({203, 0, 113, 7}, 5555));
  Lab lab({good.addr()});
  EXPECT_TRUE(run_to_completion(lab.p->discover_stun_mapped_addr(0s)));
  lab.clock.advance(44s);
  EXPECT_TRUE(run_to_completion(lab.p->discover_stun_mapped_addr(0s)));
  EXPECT_EQ(good.requests(), 1);
  lab.clock.advance(1s);
  EXPECT_TRUE(run_to_completion(lab.p->discover_stun_mapped_addr(0s)));
  EXPECT_EQ(good.requests(), 2);

  FakeUdpServer silent([](const Bytes&, int) { return std::vector<Answer>{}; });
  Lab quiet({silent.addr()});
  EXPECT_FALSE(run_to_completion(quiet.p->discover_stun_mapped_addr(0s)));
  quiet.clock.advance(5s);
  EXPECT_FALSE(run_to_completion(quiet.p->discover_stun_mapped_addr(0s)));
  EXPECT_EQ(silent.requests(), 1);  // the failure is remembered
  quiet.clock.advance(1s);
  EXPECT_FALSE(run_to_completion(quiet.p->discover_stun_mapped_addr(0s)));
  EXPECT_EQ(silent.requests(), 2);
}

TEST(StunDiscovery, InvalidationStartsANewFlightAndResolvesAgain) {
  FakeUdpServer server(answering({203, 0, 113, 7}, 5555));
  Lab lab({server.addr()});
  EXPECT_TRUE(run_to_completion(lab.p->discover_stun_mapped_addr(0s)));
  lab.p->invalidate_udp_preflight_cache();
  EXPECT_FALSE(lab.p->cached_stun_public_ipv4());
  EXPECT_TRUE(run_to_completion(lab.p->discover_stun_mapped_addr(0s)));
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(lab.lookups, 2);
  EXPECT_EQ(lab.self_tests, 2);
}

TEST(StunDiscovery, CachedPublicIpv4IsRoutableAndYoungerThan180Seconds) {
  struct Case {
    std::array<std::uint8_t, 4> ip;
    bool kept;
  } cases[] = {{{203, 0, 113, 7}, true}, {{100, 64, 1, 1}, false}, {{192, 168, 1, 2}, false}, {{240, 0, 0, 1}, false}};
  for (const auto& c : cases) {
    FakeUdpServer server(answering(c.ip, 4000));
    Lab lab({server.addr()});
    ASSERT_TRUE(run_to_completion(lab.p->discover_stun_mapped_addr(0s)));  // the shared probe stores any answer
    EXPECT_EQ(lab.p->cached_stun_public_ipv4().has_value(), c.kept) << int(c.ip[0]);
    if (!c.kept) continue;
    EXPECT_EQ(lab.p->cached_stun_public_ipv4()->to_string(), "203.0.113.7");
    lab.clock.advance(179s);
    EXPECT_TRUE(lab.p->cached_stun_public_ipv4());
    lab.clock.advance(1s);
    EXPECT_FALSE(lab.p->cached_stun_public_ipv4());
  }
}

TEST(StunDiscovery, OwnSocketProbeStoresOnlyRoutableIpv4AndEatsOtherDatagrams) {
  for (bool routable : {true, false}) {
    std::array<std::uint8_t, 4> ip =
        routable ? std::array<std::uint8_t, 4>{198, 51, 100, 9} : std::array<std::uint8_t, 4>{10, 1, 2, 3};
    FakeUdpServer server([ip](const Bytes& req, int) {
      return std::vector<Answer>{{Bytes{'n', 'o', 'i', 's', 'e'}}, {wevi_test::xor_answer(req, ip, 6000)}};
    });
    Lab lab({server.addr()});
    auto [got, left_over] = run_to_completion(own_socket_probe(*lab.p));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port(), 6000);
    EXPECT_EQ(lab.p->cached_stun_public_ipv4().has_value(), routable);
    EXPECT_FALSE(left_over) << "a datagram was left on the caller's socket";
  }
}
