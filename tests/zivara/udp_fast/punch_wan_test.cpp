// Hole punching and WAN address discovery: the target list, the bursts as
// receivers in a second namespace see them, coturn's view of the
// multiplexer's socket, and a scripted STUN responder for port prediction
// and the cache rules. The pair is addressed in 203.0.113.0/24, which
// counts as public.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "support/ns_loop.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"
#include "zivara/udp_fast/punch.hpp"
#include "zivara/udp_fast/wan_discovery.hpp"

using namespace wevi_test::udp;
namespace netns = wevi_test::netns;
using Clock = std::chrono::steady_clock;

namespace {

// These tests check how candidate texts become punch targets, how mapped addresses become a list
// of WAN addresses with predicted ports, and how long such a list is reused. The rules are first
// tested as plain functions over tables, then through a real multiplexer. For that, the
// multiplexer lives in namespace a, while receivers, coturn or a scripted STUN responder live in
// b, and sockets must be created on a thread inside their namespace. The last two tests need no
// namespaces: they replace the resolver and count lookups. Cache ages are crossed with a manual
// clock, while punching runs on the system clock.
udp::endpoint ep(const char* text) {
  auto e = uf::build_punch_targets({text});
  return e.empty() ? udp::endpoint{} : e[0];
}

// Turns endpoints into text so that a failed comparison is readable. The stream operator puts IPv6
// addresses in brackets, which is the form the tables expect.
std::vector<std::string> texts(const std::vector<udp::endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) {
    std::ostringstream s;
    s << e;
    out.push_back(s.str());
  }
  return out;
}

}  // namespace

TEST(PunchTargets, Table) {
  using V = std::vector<std::string>;
  // The wanted lists are compared with their order: a candidate comes first, then its neighbours
  // at +1, -1 and +2.
  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    V want;
  } cases[] = {
      {"public with prefix: itself, +1, -1, +2",
       {" udp://203.0.113.7:40000 "},
       {"203.0.113.7:40000", "203.0.113.7:40001", "203.0.113.7:39999", "203.0.113.7:40002"}},
      {"private addresses only themselves",
       {"192.168.1.5:5000", "10.1.2.3:6000"},
       {"192.168.1.5:5000", "10.1.2.3:6000"}},
      {"loopback and port 0 give nothing", {"127.0.0.1:5000", "[::1]:5000", "203.0.113.7:0"}, {}},
      {"port 1023", {"203.0.113.7:1023"}, {"203.0.113.7:1023", "203.0.113.7:1024", "203.0.113.7:1025"}},
      {"port 65535", {"203.0.113.7:65535"}, {"203.0.113.7:65535", "203.0.113.7:65534"}},
      {"twice is once",
       {"203.0.113.7:40000", "udp://203.0.113.7:40000"},
       {"203.0.113.7:40000", "203.0.113.7:40001", "203.0.113.7:39999", "203.0.113.7:40002"}},
      {"IPv6 without neighbours", {"[2001:db8::5]:7000"}, {"[2001:db8::5]:7000"}},
      {"unparsable skipped", {"example.com:80", "2001:db8::5:7000", "nonsense"}, {}},
      {"240/4 and 100.64/10 are not public",
       {"240.0.0.1:5000", "100.64.0.1:5000"},
       {"240.0.0.1:5000", "100.64.0.1:5000"}},
  };
  // The port limits apply to the neighbours and not to the candidate: 1023 itself stays, its
  // neighbour 1022 is left out, and 1024 and 1025 are kept. From 65535 only 65534 remains, since
  // +1 and +2 pass the end of the range.
  for (const auto& c : cases) EXPECT_EQ(texts(uf::build_punch_targets(c.candidates)), c.want) << c.what;

  // Twelve unparsable texts use up the whole allowance, so candidates are counted before they are
  // parsed. The valid thirteenth is then not reached.
  std::vector<std::string> twelve_bad(12, "bad"), with_13th = twelve_bad;
  with_13th.push_back("10.0.0.1:5000");
  EXPECT_TRUE(uf::build_punch_targets(with_13th).empty()) << "a thirteenth candidate is never punched";

  // Six public candidates fill 24 entries; later ones get no neighbours, and direct ones still enter.
  std::vector<std::string> many;
  // Distinct addresses, so no target is lost as a duplicate and the total depends on the limits
  // alone.
  for (int i = 1; i <= 12; ++i) many.push_back("203.0.113." + std::to_string(i) + ":40000");
  auto t = uf::build_punch_targets(many);
  // Six candidates with three neighbours each give 24 entries, and the other six add one each: 24
  // + 6 = 30. Index 24 is therefore the seventh candidate itself.
  EXPECT_EQ(t.size(), 30u);
  EXPECT_EQ(t[24], ep("203.0.113.7:40000"));
}

TEST(PunchTargets, DatagramLayout) {
  const auto d = uf::build_punch_datagram(0x1122334455667788ULL);
  EXPECT_EQ(d.size(), 20u);
  EXPECT_EQ(d[0], 'W');
  EXPECT_EQ(d[2], 21);
  EXPECT_EQ(d[3], 0);
  // The burst number fills bytes 4 to 11, and the rest up to byte 19 is zero. The receivers in the
  // punching test read the number from the same place.
  EXPECT_EQ(uf::get_u64(d.data() + 4), 0x1122334455667788ULL);
  EXPECT_TRUE(std::all_of(d.begin() + 12, d.end(), [](auto b) { return b == 0; }));
}

TEST(WanRules, MappingsAndPrediction) {
  auto m = [](const char* ip, std::uint16_t port) { return udp::endpoint(asio::ip::make_address(ip), port); };
  using V = std::vector<std::string>;
  // Mappings are listed in the order in which answers came. The step between them is added twice
  // to the last port, so 41000 and 41002 predict 41004 and 41006.
  struct Case {
    const char* what;
    std::vector<udp::endpoint> mappings;
    V want;
  } cases[] = {
      {"steps of 2",
       {m("203.0.113.5", 41000), m("203.0.113.5", 41002)},
       {"udp://203.0.113.5:41000", "udp://203.0.113.5:41002", "udp://203.0.113.5:41004", "udp://203.0.113.5:41006"}},
      {"difference 17: no prediction",
       {m("203.0.113.5", 41000), m("203.0.113.5", 41017)},
       {"udp://203.0.113.5:41000", "udp://203.0.113.5:41017"}},
      {"different addresses",
       {m("203.0.113.5", 41000), m("203.0.113.6", 41002)},
       {"udp://203.0.113.5:41000", "udp://203.0.113.6:41002"}},
      {"identical", {m("203.0.113.5", 41000), m("203.0.113.5", 41000)}, {"udp://203.0.113.5:41000"}},
      {"above 65535 left out",
       {m("203.0.113.5", 65530), m("203.0.113.5", 65533)},
       {"udp://203.0.113.5:65530", "udp://203.0.113.5:65533"}},
      {"below 1024 left out, one kept",
       {m("203.0.113.5", 1030), m("203.0.113.5", 1027)},
       {"udp://203.0.113.5:1030", "udp://203.0.113.5:1027", "udp://203.0.113.5:1024"}},
      {"from the last port",
       {m("203.0.113.5", 41000), m("203.0.113.5", 41001), m("203.0.113.5", 41010)},
       {"udp://203.0.113.5:41000", "udp://203.0.113.5:41001", "udp://203.0.113.5:41010", "udp://203.0.113.5:41011",
        "udp://203.0.113.5:41012"}},
  };
  // Steps may be negative: 1030 then 1027 gives 1024, and the next, 1021, is left out for being
  // below 1024. With 41000, 41001 and 41010 the step is the 1 between the first two, not the later
  // 9, but it is added to the last port, 41010.
  for (const auto& c : cases) EXPECT_EQ(uf::wan_addrs_from_mappings(c.mappings), c.want) << c.what;
  // Waits are held between 55 and 250 ms. The scripted responder's 60 ms delay further down fits
  // the 250 ms that its test passes.
  EXPECT_EQ(uf::clamp_stun_wait(std::chrono::milliseconds(10)), std::chrono::milliseconds(55));
  EXPECT_EQ(uf::clamp_stun_wait(std::chrono::milliseconds(1000)), std::chrono::milliseconds(250));
  EXPECT_TRUE(uf::is_public_wan_ipv4(asio::ip::make_address_v4("100.128.0.1")));
  EXPECT_FALSE(uf::is_public_wan_ipv4(asio::ip::make_address_v4("100.64.0.1")));
}

TEST(WanRules, CacheFreshness) {
  const wevi_zivara::rt::MonoTime t{};
  // With addresses in the list, the limit is 2 s for a live call and 20 s otherwise; an empty list
  // has 5 s for both. An age equal to the limit is already stale, as 1999 and 2000 ms show.
  struct Case {
    std::size_t count;
    std::chrono::milliseconds age;
    bool live, fresh;
  } cases[] = {
      {2, 1999ms, true, true}, {2, 2000ms, true, false},  {2, 19999ms, false, true}, {2, 20000ms, false, false},
      {0, 4999ms, true, true}, {0, 5000ms, false, false}, {0, 4999ms, false, true},  {2, 3000ms, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(uf::wan_cache_fresh(c.count, t, t + c.age, c.live), c.fresh) << c.age.count();
  // The stored time lies 5 s after `now`. Such a negative age counts as fresh and must not wrap
  // round into a huge one.
  EXPECT_TRUE(uf::wan_cache_fresh(1, t + 5s, t, false)) << "stored in the future";
}

namespace {

// Namespaces a (203.0.113.1, fd00:77::1) and b (203.0.113.2, fd00:77::2).
struct PublicPair {
  netns::Pair pair;
  bool ok = false;
  PublicPair() {
    // The chain stops at the first failure, so the interface names are used only when the pair
    // itself came up. `nodad` skips duplicate address detection; without it the IPv6 addresses
    // would stay tentative for a while and binding to them could fail.
    ok = pair.ok && pair.a.ip("addr add 203.0.113.1/24 dev " + pair.veth_a) &&
         pair.b.ip("addr add 203.0.113.2/24 dev " + pair.veth_b) &&
         pair.a.ip("addr add fd00:77::1/64 dev " + pair.veth_a + " nodad") &&
         pair.b.ip("addr add fd00:77::2/64 dev " + pair.veth_b + " nodad");
  }
};

}  // namespace

TEST(HolePunching, EachTargetGetsFiveConsecutiveBursts) {
  WEVI_REQUIRE_NETNS();
  PublicPair net;
  ASSERT_TRUE(net.ok);
  // Receivers in b: a public candidate and its three neighbours, a private one and an IPv6 one.
  const std::vector<std::pair<std::string, std::uint16_t>> at = {{"203.0.113.2", 40000}, {"203.0.113.2", 40001},
                                                                 {"203.0.113.2", 39999}, {"203.0.113.2", 40002},
                                                                 {"10.77.0.2", 5000},    {"fd00:77::2", 6000}};
  // `m` guards `got`, which the receiver thread fills while the test thread polls it. The key is
  // the position in `at`.
  std::mutex m;
  std::map<std::size_t, std::vector<std::uint64_t>> got;
  std::atomic<bool> ready{false}, stop{false};
  // The sockets are opened inside this thread because a socket belongs to the namespace its
  // creating thread is in.
  netns::NsThread receivers(net.pair.b.name(), [&] {
    std::vector<std::unique_ptr<TestSocket>> socks;
    for (const auto& [ip, port] : at)
      socks.push_back(std::make_unique<TestSocket>(udp::endpoint(asio::ip::make_address(ip), port)));
    // Set after the last bind, so no burst can be sent before all six receivers exist.
    ready = true;
    while (!stop) {
      for (std::size_t i = 0; i < socks.size(); ++i) {
        // The short wait lets one thread serve six sockets and still notice `stop` soon after the
        // traffic ends.
        while (auto r = socks[i]->recv(1ms)) {
          ASSERT_EQ(r->first.size(), 20u);
          std::lock_guard lock(m);
          got[i].push_back(uf::get_u64(r->first.data() + 4));
        }
      }
    }
  });
  ASSERT_TRUE(wevi_test::wait_until([&] { return ready.load(); }, 30s));

  netns::NsLoop host(net.pair.a.name());
  ASSERT_TRUE(host.ok());
  uf::ActiveMuxSlot slot;
  // Created on the loop's own thread, which puts the multiplexer's sockets in namespace a.
  auto mux = host.call([&] {
    return uf::HostUdpMux::bind_matching_with_streams(host.io().get_executor(), asio::ip::make_address("0.0.0.0"), 0,
                                                      quiet_env(&wevi_zivara::rt::system_clock(), &slot));
  });
  ASSERT_TRUE(mux);
  ASSERT_TRUE(mux->has_v6_socket());
  // The public candidate becomes four targets, the private and the IPv6 one stay single, and the
  // loopback one gives none: six in all, matching `at`. The call finds the multiplexer through
  // `slot`, which a loopback bind would have left empty.
  uf::active_host_punch_towards({"udp://203.0.113.2:40000", "10.77.0.2:5000", "[fd00:77::2]:6000", "127.0.0.1:9"},
                                slot);
  const auto done = [&] {
    std::lock_guard lock(m);
    // An entry appears in the map with its first datagram, so a receiver that got nothing shows up
    // just in the map's size. The loop below could not notice it.
    if (got.size() < at.size()) return false;
    for (auto& [i, v] : got)
      if (v.size() < 5) return false;
    return true;
  };
  EXPECT_TRUE(wevi_test::wait_until(done, 30s));
  std::this_thread::sleep_for(300ms);  // a sixth wave must not come
  stop = true;
  // Once the thread has been joined nothing else writes `got`, so the checks below read it without
  // the lock.
  receivers.join();
  std::optional<std::uint64_t> first;
  for (std::size_t i = 0; i < at.size(); ++i) {
    auto v = got[i];
    ASSERT_EQ(v.size(), 5u) << at[i].first << ":" << at[i].second;
    if (!first) first = v[0];
    // If the first wave carries 100, each target must have seen 100, 101, 102, 103 and 104 in that
    // order. A number taken per datagram instead of per wave would differ between targets.
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(v[k], *first + k) << "one burst number per wave, for every target";
  }
  mux->stop();
}

namespace {

// A STUN responder of this test: answers each Binding Request with a fixed
// mapped address after a fixed delay, and counts requests.
class ScriptedStun {
 public:
  // Binds at once on the calling thread, so the responder has to be constructed inside the
  // namespace it answers in.
  ScriptedStun(const udp::endpoint& at, udp::endpoint answer, std::chrono::milliseconds delay)
      : sock_(at), answer_(answer), delay_(delay) {}
  // Goes on answering until `stop` is set. Its short receive wait bounds how long the flag can go
  // unnoticed when no requests come.
  void serve_once_ready(std::atomic<bool>& stop) {
    while (!stop) {
      auto r = sock_.recv(5ms);
      // A Binding Request has type 0x0001 and at least the 20-byte STUN header. Anything else is
      // passed over without being counted.
      if (!r || r->first.size() < 20 || r->first[0] != 0 || r->first[1] != 1) continue;
      // Counted before the delay, so a request shows in the count even when its answer goes out
      // later.
      ++requests;
      std::this_thread::sleep_for(delay_);  // the script: this server answers late
      // 20 bytes of header and one 12-byte attribute. The length field set below is 12 because
      // STUN leaves the header out of it.
      uf::Bytes resp(32, 0);
      resp[0] = 0x01;
      resp[1] = 0x01;
      resp[3] = 12;
      // Copies the magic cookie and the transaction id from the request; a client matches an
      // answer to its request by that id.
      std::copy(r->first.begin() + 4, r->first.begin() + 20, resp.begin() + 4);
      resp[20] = 0x00;
      // Attribute 0x0020 is XOR-MAPPED-ADDRESS, with an 8-byte value: a zero byte, family 1 for
      // IPv4, the port and the address.
      resp[21] = 0x20;
      resp[23] = 8;
      resp[25] = 0x01;
      // The port is combined with the upper half of the magic cookie: 41000 is 0xA028, and 0xA028
      // ^ 0x2112 = 0x813A goes on the wire.
      const std::uint16_t xport = answer_.port() ^ 0x2112;
      resp[26] = std::uint8_t(xport >> 8);
      resp[27] = std::uint8_t(xport);
      const auto a = answer_.address().to_v4().to_bytes();
      const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
      for (int i = 0; i < 4; ++i) resp[28 + i] = a[i] ^ cookie[i];
      sock_.send(resp, r->second);
    }
  }
  // Atomic because the test thread reads it while the responder's thread is still serving.
  std::atomic<int> requests{0};

 private:
  TestSocket sock_;
  udp::endpoint answer_;
  std::chrono::milliseconds delay_;
};

uf::MuxEnv stun_env(const wevi_zivara::rt::Clock* clock, uf::ActiveMuxSlot* slot, std::vector<std::string> servers,
                    std::shared_ptr<std::atomic<bool>> enabled) {
  auto env = quiet_env(clock, slot);
  // The flag is read whenever the profile is asked for, so a test can switch discovery on or off
  // after the multiplexer is bound. The server list is copied and stays fixed.
  env.profile = [servers, enabled] {
    wevi_proto::policy::DynamicNetworkProfile p;
    p.enable_stun_discovery = enabled->load();
    p.stun_servers = servers;
    return p;
  };
  // Reports a working IPv4 route, in place of the default-constructed report from `quiet_env`.
  env.preflight = [] {
    wevi_zivara::preflight::UdpPreflightReport r;
    r.status = wevi_zivara::preflight::UdpPreflightStatus::Ok;
    r.ipv4_route = true;
    return r;
  };
  return env;
}

}  // namespace

TEST(WanDiscovery, CoturnSeesTheMultiplexerSocket) {
  WEVI_REQUIRE_NETNS();
  if (!netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  PublicPair net;
  ASSERT_TRUE(net.ok);
  // Holds coturn's database and pid file. Declared before the process object, so it is destroyed
  // after it.
  wevi_test::TempDir dir;
  wevi_test::Peer coturn({"turnserver", "-n", "--stun-only", "--no-auth", "-L", "203.0.113.2", "-p", "3478", "--no-tls",
                          "--no-dtls", "--no-cli", "--log-file", "stdout", "--simple-log", "--userdb",
                          (dir.path() / "turndb").string(), "--pidfile", (dir.path() / "turn.pid").string()},
                         net.pair.b.name());
  ASSERT_TRUE(coturn.started()) << coturn.describe();
  ASSERT_TRUE(coturn.wait_listening(wevi_test::Proto::Udp, "203.0.113.2", 3478)) << coturn.describe();
  // Bound is not yet answering: probe from a until the first answer comes,
  // from a new socket each time (coturn keeps per-source state, and a source
  // first seen while it was starting may never get an answer).
  const bool answering = netns::in_netns(net.pair.a.name(), [&] {
    return wevi_test::wait_until(
        [&] {
          TestSocket probe({asio::ip::make_address("203.0.113.1"), 0});
          // A new id for each probe, so an answer counts only if it belongs to the request just
          // sent.
          const auto id = wevi_zivara::preflight::new_stun_transaction_id();
          probe.send(wevi_zivara::preflight::build_stun_binding_request(id),
                     {asio::ip::make_address("203.0.113.2"), 3478});
          auto r = probe.recv(200ms);
          return r && wevi_zivara::preflight::parse_stun_binding_response(r->first, id).has_value();
        },
        60s);
  });
  ASSERT_TRUE(answering) << coturn.describe();

  netns::NsLoop host(net.pair.a.name());
  ASSERT_TRUE(host.ok());
  uf::ActiveMuxSlot slot;
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto mux = host.call([&] {
    return uf::HostUdpMux::bind_matching_with_streams(
        host.io().get_executor(), asio::ip::make_address("203.0.113.1"), 0,
        stun_env(&wevi_zivara::rt::system_clock(), &slot, {"203.0.113.2:3478"}, enabled));
  });
  ASSERT_TRUE(mux);
  EXPECT_EQ(slot.get(), mux);
  auto addrs = host.run(uf::active_host_discover_wan_udp_addrs(std::chrono::milliseconds(250), true, slot));
  // There is no address translation between the namespaces, so coturn must report a's own address.
  // The port equals the multiplexer's only if the request left through its own socket, not through
  // one opened for the query.
  const std::string want = "udp://203.0.113.1:" + std::to_string(mux->local_port());
  EXPECT_EQ(addrs, std::vector<std::string>{want}) << coturn.describe();
  auto cached = uf::cached_host_wan_ipv4(slot);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->to_string(), "203.0.113.1");
  mux->stop();
}

TEST(WanDiscovery, PredictionAndCacheRules) {
  WEVI_REQUIRE_NETNS();
  PublicPair net;
  ASSERT_TRUE(net.ok);
  std::atomic<bool> stop{false}, ready{false};
  // Created by the thread in b but owned here, so that the test can read the request counts.
  std::unique_ptr<ScriptedStun> first, second;
  // The servers in b: the first at 203.0.113.2:3478 maps to 41000 at once,
  // the second at `second_at` to 41002 after 60 ms.
  const auto serve_two = [&](udp::endpoint second_at) {
    // `second_at` is copied because it is a parameter of `serve_two`, which has returned by the
    // time the thread runs this. The other names belong to the test and are captured by reference.
    return [&, second_at] {
      first = std::make_unique<ScriptedStun>(udp::endpoint(asio::ip::make_address("203.0.113.2"), 3478),
                                             udp::endpoint(asio::ip::make_address("203.0.113.5"), 41000), 0ms);
      // The 60 ms delay fixes the order of the answers. If 41002 came first, the step would be -2
      // and the predicted ports 40998 and 40996.
      second =
          std::make_unique<ScriptedStun>(second_at, udp::endpoint(asio::ip::make_address("203.0.113.5"), 41002), 60ms);
      ready = true;
      // A new thread starts in its creator's network namespace, so this one also serves in b. Two
      // threads are needed because a responder blocks while it delays its answer.
      std::thread t1([&] { first->serve_once_ready(stop); });
      second->serve_once_ready(stop);
      t1.join();
    };
  };
  netns::NsThread b(net.pair.b.name(), serve_two(udp::endpoint(asio::ip::make_address("203.0.113.2"), 3479)));
  ASSERT_TRUE(wevi_test::wait_until([&] { return ready.load(); }, 30s));

  netns::NsLoop host(net.pair.a.name());
  ASSERT_TRUE(host.ok());
  wevi_zivara::rt::ManualClock clock;
  uf::ActiveMuxSlot slot;
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  // Two texts for one address on different ports are two servers; a third
  // with the same address as the first is asked once only.
  auto mux = host.call([&] {
    return uf::HostUdpMux::bind_matching_with_streams(
        host.io().get_executor(), asio::ip::make_address("203.0.113.1"), 0,
        stun_env(&clock, &slot, {"203.0.113.2:3478", "203.0.113.2:3479", "no-port-here"}, enabled));
  });
  ASSERT_TRUE(mux);
  auto discover = [&](bool live) {
    return host.run(mux->discover_live_wan_udp_addrs(std::chrono::milliseconds(250), live));
  };
  const std::vector<std::string> predicted = {"udp://203.0.113.5:41000", "udp://203.0.113.5:41002",
                                              "udp://203.0.113.5:41004", "udp://203.0.113.5:41006"};
  // The two servers share an IP address: asked once, so only the first mapping.
  auto one = discover(true);
  EXPECT_EQ(one, std::vector<std::string>{"udp://203.0.113.5:41000"});
  // One request in total: the second text has the same IP address with another port, and the third
  // has no port to send to.
  EXPECT_EQ(first->requests + second->requests, 1);
  mux->stop();

  // Now with distinct server addresses: the second server sits on 203.0.113.3.
  ASSERT_TRUE(net.pair.b.ip("addr add 203.0.113.3/24 dev " + net.pair.veth_b));
  // The thread works on `first` and `second`, so it is stopped and joined before they go.
  // Destroying them closes the sockets, which frees port 3478 for the new first responder, and the
  // new pair counts from 0.
  stop = true;
  b.join();
  first.reset();
  second.reset();
  stop = false;
  ready = false;
  netns::NsThread b2(net.pair.b.name(), serve_two(udp::endpoint(asio::ip::make_address("203.0.113.3"), 3478)));
  ASSERT_TRUE(wevi_test::wait_until([&] { return ready.load(); }, 30s));
  // The second multiplexer gets its own slot but shares the clock, which has not moved so far.
  uf::ActiveMuxSlot slot2;
  mux = host.call([&] {
    return uf::HostUdpMux::bind_matching_with_streams(
        host.io().get_executor(), asio::ip::make_address("203.0.113.1"), 0,
        stun_env(&clock, &slot2, {"203.0.113.2:3478", "203.0.113.3:3478"}, enabled));
  });
  ASSERT_TRUE(mux);
  EXPECT_EQ(discover(true), predicted) << "41000 then 41002 predict 41004 and 41006";
  const int asked = first->requests + second->requests;
  EXPECT_EQ(asked, 2);

  clock.advance(1s);
  // The list is 1 s old, under the 2 s limit of a live call, so no request goes out.
  EXPECT_EQ(discover(true), predicted);
  EXPECT_EQ(first->requests + second->requests, asked) << "a live call within 2 s uses the cache";
  // Makes the list 3 s old, too old for a live call. The discovery that follows stores a new one,
  // and later ages count from there.
  clock.advance(2s);
  EXPECT_EQ(discover(true), predicted);
  EXPECT_EQ(first->requests + second->requests, asked + 2) << "a live call 3 s after sends new requests";
  clock.advance(19s);
  // At 19 s the list is inside the 20 s limit for calls that are not live; a live call would have
  // asked again.
  EXPECT_EQ(discover(false), predicted);
  EXPECT_EQ(first->requests + second->requests, asked + 2) << "live off 19 s after: the cached list";

  *enabled = false;
  // The switch is checked ahead of the cache, which still holds a list of usable age at this
  // point.
  EXPECT_TRUE(discover(false).empty()) << "STUN discovery off: empty even with a cache";
  *enabled = true;
  EXPECT_EQ(discover(false), predicted) << "and the cache was left as it was";

  // The address alone outlives the list: it is still given at 19 s and gone after another 180 s,
  // which is 199 s after the last requests went out.
  auto cached = uf::cached_host_wan_ipv4(slot2);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->to_string(), "203.0.113.5");
  clock.advance(180s);
  EXPECT_FALSE(uf::cached_host_wan_ipv4(slot2)) << "180 s after the last discovery";
  mux->stop();
  stop = true;
  b2.join();
}

TEST(WanDiscovery, NoServersGiveAnEmptyListCachedForFiveSeconds) {
  wevi_zivara::rt::Runtime rt(2);
  wevi_zivara::rt::ManualClock clock;
  uf::ActiveMuxSlot slot;
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  // Counts resolver calls, which stand in for requests here: with no address resolved, there is no
  // server to send to.
  std::atomic<int> lookups{0};
  auto env = stun_env(&clock, &slot, {"stun.invalid:3478"}, enabled);
  // Replaces name lookup, so the outcome does not depend on any DNS service.
  env.resolve_stun = [&](std::string, std::chrono::milliseconds) -> asio::awaitable<std::optional<udp::endpoint>> {
    ++lookups;
    co_return std::nullopt;  // an IPv6-only or failed answer
  };
  auto mux = uf::HostUdpMux::bind_matching_with_streams(rt.executor(), asio::ip::make_address("127.0.0.1"), 0, env);
  ASSERT_TRUE(mux);
  auto discover = [&](bool live) {
    // The coroutine runs on the runtime's own threads, so the test thread can block on the future
    // until the result is there.
    return asio::co_spawn(rt.executor(), mux->discover_live_wan_udp_addrs(std::chrono::milliseconds(100), live),
                          asio::use_future)
        .get();
  };
  EXPECT_TRUE(discover(true).empty());
  EXPECT_EQ(lookups.load(), 1);
  clock.advance(4s);
  // 4 s is past the 2 s limit that a live call has for a filled list, so this reuse shows that the
  // empty list follows its own 5 s.
  EXPECT_TRUE(discover(true).empty());
  EXPECT_TRUE(discover(false).empty());
  EXPECT_EQ(lookups.load(), 1) << "an empty result is reused for 5 s by both kinds of caller";
  // Brings the age to exactly 5 s, where the empty list stops being reused.
  clock.advance(1s);
  EXPECT_TRUE(discover(true).empty());
  EXPECT_EQ(lookups.load(), 2);
  EXPECT_FALSE(uf::cached_host_wan_ipv4(slot)) << "a loopback multiplexer is not in the slot";
  mux->stop();
}

// A host starts with the built-in STUN servers, which its network may not
// reach, and gets the cloud's own once it has registered: the empty answer
// of the first list is not what the next discovery, asking the second, gets.
TEST(WanDiscovery, AnAnswerOfOtherServersIsNotReused) {
  wevi_zivara::rt::Runtime rt(2);
  wevi_zivara::rt::ManualClock clock;
  uf::ActiveMuxSlot slot;
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto env = stun_env(&clock, &slot, {}, enabled);
  auto from_cloud = std::make_shared<std::atomic<bool>>(false);
  // Replaces the profile from `stun_env` as a whole, so `enabled` and the empty server list given
  // there have no effect in this test. The flag picks the server each time the profile is asked
  // for.
  env.profile = [from_cloud] {
    wevi_proto::policy::DynamicNetworkProfile p;
    p.stun_servers = {from_cloud->load() ? "stun.cloud.invalid:3478" : "stun.builtin.invalid:3478"};
    return p;
  };
  std::mutex m;
  std::vector<std::string> asked;
  env.resolve_stun = [&](std::string server,
                         std::chrono::milliseconds) -> asio::awaitable<std::optional<udp::endpoint>> {
    // Lookups run on the runtime's threads, so the list is locked. The coroutine does not suspend
    // while it holds the lock.
    std::lock_guard lock(m);
    asked.push_back(server);
    co_return std::nullopt;
  };
  auto mux = uf::HostUdpMux::bind_matching_with_streams(rt.executor(), asio::ip::make_address("127.0.0.1"), 0, env);
  ASSERT_TRUE(mux);
  auto discover = [&] {
    return asio::co_spawn(rt.executor(), mux->discover_live_wan_udp_addrs(std::chrono::milliseconds(100), true),
                          asio::use_future)
        .get();
  };
  EXPECT_TRUE(discover().empty());
  *from_cloud = true;
  // At 1 s the empty answer is far from its 5 s limit, so age cannot explain a new lookup; the
  // changed server list can.
  clock.advance(1s);
  EXPECT_TRUE(discover().empty());
  // No third entry may follow from this call: the empty answer now belongs to the current servers
  // and is reused.
  EXPECT_TRUE(discover().empty());
  std::lock_guard lock(m);
  EXPECT_EQ(asked, (std::vector<std::string>{"stun.builtin.invalid:3478", "stun.cloud.invalid:3478"}))
      << "the new servers asked at once, and their own answer reused";
}
