// One STUN probe against scripted servers of our own and against coturn
// (Debian's turnserver, STUN only), and the name cache in front of it.
#include <gtest/gtest.h>

#include <atomic>

#include <asio/experimental/as_tuple.hpp>

#include "support/io_loop.hpp"
#include "support/ns_loop.hpp"
#include "support/peers.hpp"
#include "support/ports.hpp"
#include "support/temp_files.hpp"
#include "zivara/preflight/fake_udp.hpp"
#include "zivara/preflight/patient_resolve.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/preflight/stun_client.hpp"
#include "zivara/rt/coro_support.hpp"
#include "zivara/rt/timeout.hpp"

namespace wp = wevi_zivara::preflight;
namespace rt = wevi_zivara::rt;
using namespace std::chrono_literals;
using wevi_test::Answer;
using wevi_test::Bytes;
using wevi_test::FakeUdpServer;

namespace {

// The system resolver, counted.
struct CountingResolve {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  wp::StunResolve fn() const {
    return [calls = calls](std::string ep, wp::Duration t) {
      ++*calls;
      return wevi_test::patient_system_resolve()(std::move(ep), t);
    };
  }
};

struct Client {
  wp::StunDnsCache cache;
  rt::ManualClock clock;
  CountingResolve resolve;
  wp::StunClientEnv env() { return {&cache, &clock, resolve.fn()}; }
};

std::optional<asio::ip::udp::endpoint> probe(Client& c, std::vector<std::string> servers, wp::Duration timeout) {
  return wevi_test::run_to_completion(
      wp::run_stun_probe_once(timeout, std::make_shared<const std::vector<std::string>>(servers), c.env()));
}

std::vector<asio::ip::udp::endpoint> resolve(Client& c, std::vector<std::string> servers) {
  return wevi_test::run_to_completion(wp::resolve_stun_server_addrs(servers, c.env()));
}

FakeUdpServer::Script silent() {
  return [](const Bytes&, int) { return std::vector<Answer>{}; };
}

}  // namespace

TEST(StunProbe, WaitsPastUnusableAnswersForAGoodOne) {
  FakeUdpServer server([](const Bytes& req, int) {
    Bytes bad_id = wevi_test::xor_answer(req, {203, 0, 113, 1}, 1);
    bad_id[10] ^= 1;
    Bytes error = wevi_test::stun_success(req, {}, 0x0111);
    Bytes truncated = wevi_test::xor_answer(req, {203, 0, 113, 2}, 2);
    truncated.resize(truncated.size() - 2);
    Bytes loopback = wevi_test::xor_answer(req, {127, 0, 0, 1}, 3);
    Bytes zero_port = wevi_test::xor_answer(req, {203, 0, 113, 3}, 0);
    Bytes unspecified = wevi_test::xor_answer(req, {0, 0, 0, 0}, 4);
    return std::vector<Answer>{
        {bad_id},    {error},       {truncated},      {loopback},
        {zero_port}, {unspecified}, {Bytes{1, 2, 3}}, {wevi_test::xor_answer(req, {203, 0, 113, 7}, 4242)}};
  });
  Client c;
  auto got = probe(c, {server.addr()}, 30s);  // ends at the good answer
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address().to_string(), "203.0.113.7");
  EXPECT_EQ(got->port(), 4242);
  EXPECT_EQ(server.requests(), 1);  // never sent twice
}

TEST(StunProbe, TakesTheAnswerFromAnySourceButOnlyForItsTransaction) {
  // The answer comes from another port than the request went to.
  FakeUdpServer server([](const Bytes& req, int) {
    return std::vector<Answer>{{wevi_test::xor_answer(req, {198, 51, 100, 4}, 7), true}};
  });
  Client c;
  auto got = probe(c, {server.addr()}, 30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address().to_string(), "198.51.100.4");
}

TEST(StunProbe, NoAnswerGivesNone) {
  FakeUdpServer server(silent());
  Client c;
  EXPECT_FALSE(probe(c, {server.addr()}, 100ms));
  // Counted when the server reads it, maybe after the probe gave up.
  EXPECT_TRUE(wevi_test::wait_until([&] { return server.requests() >= 1; }));
  EXPECT_EQ(server.requests(), 1);
}

TEST(StunProbe, UsesOnlyTheFirstFourAndOneRequestPerAddress) {
  std::vector<std::unique_ptr<FakeUdpServer>> servers;
  std::vector<std::string> texts;
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    servers.push_back(std::make_unique<FakeUdpServer>(silent(), ip));
    texts.push_back(servers.back()->addr(ip));
  }
  Client c;
  EXPECT_FALSE(probe(c, texts, 100ms));
  EXPECT_TRUE(wevi_test::wait_until([&] {
    int n = 0;
    for (const auto& s : servers) n += s->requests();
    return n >= 4;
  }));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(servers[i]->requests(), i < 4 ? 1 : 0) << texts[i];

  // Two ports of one IP: probed once.
  FakeUdpServer a(silent()), b(silent());
  Client c2;
  EXPECT_FALSE(probe(c2, {a.addr(), b.addr()}, 100ms));
  EXPECT_TRUE(wevi_test::wait_until([&] { return a.requests() + b.requests() >= 1; }));
  EXPECT_EQ(a.requests() + b.requests(), 1);
}

TEST(StunProbe, NothingResolvableSendsNothing) {
  Client c;
  EXPECT_FALSE(probe(c, {"no-port-here", "[::1]:3478", "bad host name:x"}, 5s));
  EXPECT_TRUE(resolve(c, {}).empty());
}

TEST(StunResolver, CachesTheSameNamesInTheSameOrderFor300s) {
  Client c;
  const std::vector<std::string> names{"127.0.0.1:3478", "127.0.0.2:3478"};
  EXPECT_EQ(resolve(c, names).size(), 2u);
  EXPECT_EQ(*c.resolve.calls, 2);
  c.clock.advance(299s);
  EXPECT_EQ(resolve(c, names).size(), 2u);
  EXPECT_EQ(*c.resolve.calls, 2);  // a hit
  EXPECT_EQ(resolve(c, {names[1], names[0]}).size(), 2u);
  EXPECT_EQ(*c.resolve.calls, 4);  // another order: resolved again
  c.clock.advance(300s);
  resolve(c, {names[1], names[0]});
  EXPECT_EQ(*c.resolve.calls, 6);  // too old
  // Failures are never cached.
  EXPECT_TRUE(resolve(c, {"no-port"}).empty());
  EXPECT_TRUE(resolve(c, {"no-port"}).empty());
  EXPECT_EQ(*c.resolve.calls, 8);
}

// ---- coturn

namespace {

using wevi_test::Peer;
using wevi_test::Proto;
using wevi_test::wait_until;

// turnserver in STUN-only mode, in the foreground, its files in a temp dir;
// ready once its UDP socket is bound.
struct Coturn {
  wevi_test::TempDir dir;
  Peer peer;
  Coturn(const std::string& ns, const std::string& ip, std::uint16_t port)
      : peer({"turnserver", "-n", "--stun-only", "--no-auth", "-L", ip, "-p", std::to_string(port), "--no-tls",
              "--no-dtls", "--no-cli", "--log-file", "stdout", "--simple-log", "--userdb",
              (dir.path() / "turndb").string(), "--pidfile", (dir.path() / "turn.pid").string()},
             ns) {}
};

// Asks until the server answers or a deadline passes (a datagram sent while
// it is still starting may be lost); the mapped address it reports, and our
// socket's own address.
asio::awaitable<std::pair<std::optional<asio::ip::udp::endpoint>, asio::ip::udp::endpoint>> ask_raw(
    asio::ip::udp::endpoint server, asio::ip::address local_ip) {
  asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::endpoint(local_ip, 0));
  const auto local = s.local_endpoint();
  const auto deadline = std::chrono::steady_clock::now() + wevi_test::kReadyLimit;
  // A slow server may answer an earlier request after the next one left: any
  // request sent so far may be the one answered.
  std::vector<decltype(wp::new_stun_transaction_id())> ids;
  while (std::chrono::steady_clock::now() < deadline) {
    ids.push_back(wp::new_stun_transaction_id());
    const auto req = wp::build_stun_binding_request(ids.back());
    std::vector<asio::ip::udp::endpoint> to(1, server);
    co_await wp::send_stun_requests(s, req, to);
    // The parser is the one under test; the acceptance rule is not (a
    // loopback server reports a loopback address).
    std::array<std::uint8_t, 256> buf;
    auto recv = [&]() -> asio::awaitable<std::size_t> {
      auto [ec, n] = co_await s.async_receive(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      co_return ec ? 0 : n;
    };
    auto n = co_await rt::with_timeout(recv(), 500ms);
    if (n && *n) {
      for (const auto& id : ids) {
        auto mapped = wp::parse_stun_binding_response(std::span<const std::uint8_t>(buf.data(), *n), id);
        if (mapped) co_return std::pair(mapped, local);
      }
    }
  }
  co_return std::pair(std::nullopt, local);
}

}  // namespace

TEST(StunCoturn, ParsesWhatCoturnSawOnLoopback) {
  if (!wevi_test::netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  const std::uint16_t port = wevi_test::free_port();
  ASSERT_NE(port, 0);
  Coturn turn("", "127.0.0.1", port);
  ASSERT_TRUE(turn.peer.wait_listening(Proto::Udp, "127.0.0.1", port)) << turn.peer.describe();
  auto [mapped, local] = wevi_test::run_to_completion(
      ask_raw({asio::ip::make_address("127.0.0.1"), port}, asio::ip::make_address("127.0.0.1")));
  ASSERT_TRUE(mapped) << "coturn did not answer; " << turn.peer.describe();
  EXPECT_EQ(*mapped, local);
}

TEST(StunCoturn, ClientLearnsItsAddressAcrossNamespaces) {
  WEVI_REQUIRE_NETNS();
  if (!wevi_test::netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  wevi_test::netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  Coturn turn(pair.a.name(), "10.77.0.1", 3478);
  ASSERT_TRUE(turn.peer.wait_listening(Proto::Udp, "10.77.0.1", 3478)) << turn.peer.describe();
  wevi_test::netns::NsLoop client(pair.b.name());
  ASSERT_TRUE(client.ok());
  auto [mapped, local] =
      client.run(ask_raw({asio::ip::make_address("10.77.0.1"), 3478}, asio::ip::make_address("0.0.0.0")));
  ASSERT_TRUE(mapped) << "coturn did not answer; " << turn.peer.describe();
  EXPECT_EQ(mapped->address().to_string(), "10.77.0.2");

  // The whole client: profile servers, real preflight in the namespace.
  rt::ManualClock clock;
  wp::PreflightEnv env;
  env.clock = &clock;
  env.profile = [] {
    wevi_proto::policy::DynamicNetworkProfile p;
    p.stun_servers = {"10.77.0.1:3478"};
    p.stun_timeout_ms = 1500;  // the longest probe window, for a busy machine
    return p;
  };
  env.self_test = [] { return wp::run_udp_preflight_uncached(); };
  env.resolve = wevi_test::patient_system_resolve();
  wp::Preflight preflight(env);
  // The own-socket probe waits 350 ms at most; a busy machine may need
  // another try (the socket and so the expected address stay the same).
  asio::ip::udp::endpoint own_local;
  std::optional<asio::ip::udp::endpoint> own;
  auto socket = client.call([&] {
    auto s = std::make_shared<asio::ip::udp::socket>(client.io(), asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    own_local = asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.2"), s->local_endpoint().port());
    return s;
  });
  wait_until([&] {
    own = client.run([&]() { return preflight.discover_stun_on_udp_socket(*socket, 350ms); });
    return own.has_value();
  });
  ASSERT_TRUE(own) << turn.peer.describe();
  EXPECT_EQ(*own, own_local);  // exactly what the server saw
  // The shared probe; a miss is remembered for a while, so a retry on a busy
  // machine first moves the clock past that.
  std::optional<asio::ip::udp::endpoint> shared;
  wait_until([&] {
    shared = client.run(preflight.discover_stun_mapped_addr(0s));
    if (!shared) clock.advance(1h);
    return shared.has_value();
  });
  ASSERT_TRUE(shared) << turn.peer.describe();
  EXPECT_EQ(shared->address().to_string(), "10.77.0.2");
  client.call([&] {
    socket->close();
    return 0;
  });
}
