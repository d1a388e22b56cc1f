// LAN discovery against our own responder, inside namespaces the tests make:
// one with only loopback up, and a pair joined by a veth:
//
//   ns a: lo, veth 10.77.0.1/24  <---->  ns b: lo, veth 10.77.0.2/24
//
// Every socket of a test lives in one of them, so the production broadcast
// address can be used as it stands: nothing leaves the namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/diag/trace.hpp"
#include "support/ns_loop.hpp"
#include "support/peers.hpp"
#include "zivara/discovery/probe.hpp"
#include "zivara/discovery/responder.hpp"
#include "zivara/discovery/scan.hpp"
#include "zivara/rt/timeout.hpp"

namespace wd = wevi_zivara::discovery;
namespace rt = wevi_zivara::rt;
using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;
using wevi_test::wait_until;
using wevi_test::netns::NsLoop;

namespace {

struct Host {
  std::string id;
  std::string name;
  std::uint16_t wrp_port;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  wd::BeaconBuilder builder() const {
    return [id = id, name = name, port = wrp_port, calls = calls] {
      ++*calls;
      return wevi_proto::LanDiscoveryBeacon{1, id, name, "linux", port, true, 1, 1, std::nullopt};
    };
  }
};

struct Running {
  std::optional<rt::WatchSender<bool>> stop;
  std::future<wd::ResponderEnd> end;
};

Running start_responder(NsLoop& t, std::uint16_t port, const Host& host, wd::ResponderOptions o = {}) {
  auto [tx, rx] = rt::make_watch(false);
  Running r;
  r.stop.emplace(std::move(tx));
  r.end = asio::co_spawn(t.io(), wd::run_lan_discovery_responder(port, rx, host.builder(), o), asio::use_future);
  return r;
}

// Sends each payload from one socket (bound to `from` when given), then
// returns the first datagram that comes back within `wait`.
asio::awaitable<std::optional<std::string>> exchange(udp::endpoint to, std::vector<std::string> payloads,
                                                     std::chrono::milliseconds wait,
                                                     std::optional<udp::endpoint> from = std::nullopt) {
  if (!wevi_test::netns::safe_target(to.address())) {
    ADD_FAILURE() << "refusing to send to " << to.address().to_string() << " outside a test namespace";
    co_return std::nullopt;
  }
  udp::socket s(co_await asio::this_coro::executor, from.value_or(udp::endpoint(udp::v4(), 0)));
  for (auto& p : payloads) co_await s.async_send_to(asio::buffer(p), to, asio::use_awaitable);
  std::array<char, 2048> buf;
  auto recv = [&]() -> asio::awaitable<std::size_t> {
    auto [ec, n] = co_await s.async_receive(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : n;
  };
  auto n = co_await rt::with_timeout(recv(), wait);
  if (!n || *n == 0) co_return std::nullopt;
  co_return std::string(buf.data(), *n);
}

// Waits, up to a deadline, until a responder on this namespace's loopback
// answers at `port`.
bool wait_answering(NsLoop& t, std::uint16_t port) {
  return wait_until([&] {
    return t.run(exchange(udp::endpoint(make_address("127.0.0.1"), port), {std::string(wd::kLanProbe)}, 200ms))
        .has_value();
  });
}

// A probe that must find its host, repeated while it finds nothing until a
// deadline: one probe window (600 ms at most) can pass on a busy machine
// before the responder is scheduled. A wrong answer ends it at once.
std::optional<std::string> probe_finds(NsLoop& t, const std::string& id, std::vector<std::string> candidates,
                                       const wd::ProbeNet& net) {
  std::optional<std::string> got;
  wait_until([&] {
    got = t.run(wd::probe_lan_peer_instant(id, candidates, 600, net));
    return got.has_value();
  });
  return got;
}

// Scans use the longest window a scan allows.
constexpr std::uint64_t kScanWindowMs = 3000;

wd::LanDiscoveryNet net_with(std::vector<std::string> local_ips) {
  wd::LanDiscoveryNet net;  // loopback 127.0.0.1, broadcast 255.255.255.255
  net.local_lan_ips = [local_ips](std::uint16_t port) {
    std::vector<std::string> out;
    for (auto ip : local_ips) out.push_back(ip + ":" + std::to_string(port));
    return out;
  };
  return net;
}

wd::ProbeNet probe_net(std::vector<std::string> local_ips) {
  wd::ProbeNet net;
  net.lan = net_with(std::move(local_ips));
  net.physical = {};
  return net;
}

// A socket holding a port without address reuse, as another program would;
// made on the namespace's thread so that it lives there.
struct PortHog {
  std::shared_ptr<udp::socket> s;
  PortHog(NsLoop& t, std::uint16_t port)
      : s(t.call([&] { return std::make_shared<udp::socket>(t.io(), udp::endpoint(udp::v4(), port)); })) {}
};

// From b: a probe from a public source, then one from the private address.
// Gives (the private probe was answered, the public socket got nothing).
// The responder reads in order: by the time the private probe is answered,
// an answer to the public one would already be here.
asio::awaitable<std::pair<bool, bool>> public_then_private_probe() {
  const auto ex = co_await asio::this_coro::executor;
  udp::socket pub(ex, udp::endpoint(make_address("198.51.100.2"), 0));
  const std::string probe(wd::kLanProbe);
  co_await pub.async_send_to(asio::buffer(probe), udp::endpoint(make_address("198.51.100.1"), 17588),
                             asio::use_awaitable);
  std::vector<std::string> payload(1, probe);  // no braced list: g++ 12 coroutines reject them
  auto exchanging = exchange(udp::endpoint(make_address("10.77.0.1"), 17588), payload, 30000ms,
                             udp::endpoint(make_address("10.77.0.2"), 0));  // g++ 12: by-value args outside co_await
  auto priv = co_await std::move(exchanging);
  pub.non_blocking(true);
  std::vector<char> buf(64);
  std::error_code ec;
  pub.receive(asio::buffer(buf), 0, ec);
  co_return std::pair(priv.has_value(), ec == asio::error::would_block);
}

}  // namespace

class DiscoveryLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    WEVI_REQUIRE_NETNS();
    ns_.emplace("lo");
    ASSERT_TRUE(ns_->ok() && ns_->lo_up());
    thread_.emplace(ns_->name());
    ASSERT_TRUE(thread_->ok());
  }
  void TearDown() override {
    thread_.reset();
    ns_.reset();
  }
  std::optional<wevi_test::netns::Namespace> ns_;
  std::optional<NsLoop> thread_;
};

TEST_F(DiscoveryLoopback, AnswersOnlyTheProbeWithAFreshBeacon) {
  Host host{"host-1", "Desk", 43821};
  auto r = start_responder(*thread_, 17588, host);
  ASSERT_TRUE(wait_answering(*thread_, 17588));
  const int before = *host.calls;
  const std::string probe(wd::kLanProbe);
  // The short prefix and the foreign datagram come first; had either been
  // answered, that answer would arrive before the beacon for the long probe.
  auto got = thread_->run(exchange(udp::endpoint(make_address("127.0.0.1"), 17588),
                                   {probe.substr(0, 22), "hello", probe + std::string(17, '!')}, 30000ms));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *wd::serialize_beacon(host.builder()()));
  EXPECT_EQ(*host.calls, before + 2);  // one answer here, one call above
  r.stop->send(true);
  EXPECT_EQ(r.end.get(), wd::ResponderEnd::Stopped);
}

TEST_F(DiscoveryLoopback, ScanAndProbeFindTheLocalHost) {
  Host a{"host-a", "Bravo", 43821}, b{"host-b", "Alpha", 43822};
  auto ra = start_responder(*thread_, 17588, a);
  ASSERT_TRUE(wait_answering(*thread_, 17588));
  // The second host sits on the other probed port.
  auto rb = start_responder(*thread_, 17589, b);
  ASSERT_TRUE(wait_answering(*thread_, 17589));

  auto peers = thread_->run(wd::scan_lan_peers(kScanWindowMs, 17588, net_with({})));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].beacon.host_name, "Alpha");  // sorted by host name
  EXPECT_EQ(peers[0].addr, "127.0.0.1:17589");
  EXPECT_EQ(peers[1].beacon.host_id, "host-a");
  EXPECT_EQ(peers[1].addr, "127.0.0.1:17588");

  // Over loopback the answer names the private candidate, at the session port.
  EXPECT_EQ(probe_finds(*thread_, "  host-a ", {"192.168.1.20:1234"}, probe_net({})), "192.168.1.20:43821");
  EXPECT_EQ(probe_finds(*thread_, "host-b", {"not an address", "8.8.8.8:1"}, probe_net({})), "127.0.0.1:43822");
  EXPECT_EQ(thread_->run(wd::probe_lan_peer_instant("host-c", {}, 60, probe_net({}))), std::nullopt);
  EXPECT_EQ(thread_->run(wd::probe_lan_peer_instant("   ", {}, 60, probe_net({}))), std::nullopt);
}

TEST_F(DiscoveryLoopback, ProbeIgnoresABeaconWithoutSessionPort) {
  Host zero{"host-z", "Zero", 0};
  auto r = start_responder(*thread_, 17588, zero);
  ASSERT_TRUE(wait_answering(*thread_, 17588));
  const int before = *zero.calls;
  EXPECT_EQ(thread_->run(wd::probe_lan_peer_instant("host-z", {}, 600, probe_net({}))), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return *zero.calls > before; })) << "the responder never answered the probe";
}

TEST_F(DiscoveryLoopback, FallsBackToTheNextPortAndScanStillFindsIt) {
  PortHog hog(*thread_, 17588);
  Host host{"host-f", "Fallback", 40000};
  auto r = start_responder(*thread_, 17588, host);
  ASSERT_TRUE(wait_answering(*thread_, 17589));
  auto peers = thread_->run(wd::scan_lan_peers(kScanWindowMs, 0, net_with({})));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].addr, "127.0.0.1:17589");
  EXPECT_EQ(probe_finds(*thread_, "host-f", {}, probe_net({})), "127.0.0.1:40000");
}

// Keeps the debug events of the discovery module (installed once for the
// whole test program, the first time it is needed).
class DiscoveryTraces final : public wevi_proto::diag::TraceSubscriber {
 public:
  static DiscoveryTraces& installed() {
    static DiscoveryTraces* const self = [] {
      auto owned = std::make_unique<DiscoveryTraces>();
      DiscoveryTraces* p = owned.get();
      return wevi_proto::diag::set_global_trace_subscriber(std::move(owned)) ? p : nullptr;
    }();
    if (!self) throw std::runtime_error("another trace subscriber is installed");
    return *self;
  }
  bool enabled(wevi_proto::diag::TraceLevel, std::string_view target) const noexcept override {
    return target == "wevi_zivara::discovery";
  }
  void event(const wevi_proto::diag::TraceEvent& e) noexcept override {
    std::lock_guard lock(mutex_);
    for (const auto& f : e.fields)
      if (f.name == "message") lines_.push_back({e.level, std::string(f.value)});
  }
  std::vector<std::pair<wevi_proto::diag::TraceLevel, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<wevi_proto::diag::TraceLevel, std::string>> lines_;
};

TEST_F(DiscoveryLoopback, EndsWhenBothPortsAreTaken) {
  DiscoveryTraces& traces = DiscoveryTraces::installed();
  const std::size_t before = traces.lines().size();
  PortHog hog1(*thread_, 17588), hog2(*thread_, 17589);
  Host host{"h", "n", 1};
  auto r = start_responder(*thread_, 17588, host);
  EXPECT_EQ(r.end.get(), wd::ResponderEnd::BindFailed);
  EXPECT_EQ(*host.calls, 0);
  const auto all = traces.lines();
  const std::vector lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const std::pair<wevi_proto::diag::TraceLevel, std::string> want{
      wevi_proto::diag::TraceLevel::Debug, "LAN discovery responder could not bind 0.0.0.0:17588"};
  EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1);
}

TEST_F(DiscoveryLoopback, EndsWhenTheStopSenderGoesAway) {
  Host host{"h", "n", 1};
  auto r = start_responder(*thread_, 17588, host);
  ASSERT_TRUE(wait_answering(*thread_, 17588));
  r.stop.reset();  // dropped without ever sending true
  EXPECT_EQ(r.end.get(), wd::ResponderEnd::Stopped);
}

TEST_F(DiscoveryLoopback, StartingTwiceStopsThePreviousResponder) {
  std::vector<std::future<wd::ResponderEnd>> ends;
  wd::LanDiscoveryResponderSlot slot(
      [&](std::uint16_t port, rt::WatchReceiver<bool> stop, wd::BeaconBuilder b, wd::ResponderOptions o) {
        ends.push_back(asio::co_spawn(thread_->io(), wd::run_lan_discovery_responder(port, std::move(stop), b, o),
                                      asio::use_future));
      });
  Host first{"h1", "First", 1}, second{"h2", "Second", 2};
  slot.start(17588, first.builder());
  ASSERT_TRUE(wait_answering(*thread_, 17588));
  slot.start(17588, second.builder());
  EXPECT_EQ(ends[0].get(), wd::ResponderEnd::Stopped);
  ASSERT_TRUE(wait_answering(*thread_, 17588));
  auto peers = thread_->run(wd::scan_lan_peers(kScanWindowMs, 17588, net_with({})));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].beacon.host_id, "h2");
  slot.stop();
  EXPECT_EQ(ends[1].get(), wd::ResponderEnd::Stopped);
}

class DiscoveryPair : public ::testing::Test {
 protected:
  void SetUp() override {
    WEVI_REQUIRE_NETNS();
    pair_.emplace();
    ASSERT_TRUE(pair_->ok) << "could not build the namespace pair";
    host_.emplace(pair_->a.name());
    ctl_.emplace(pair_->b.name());
    ASSERT_TRUE(host_->ok() && ctl_->ok());
  }
  void TearDown() override {
    ctl_.reset();
    host_.reset();
    pair_.reset();
  }
  std::optional<wevi_test::netns::Pair> pair_;
  std::optional<NsLoop> host_, ctl_;
};

TEST_F(DiscoveryPair, ScanAndProbeFindTheOtherNamespace) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "17588 taken on the host" : "17588 free");
    std::optional<PortHog> hog;
    if (taken) hog.emplace(*host_, 17588);
    const std::uint16_t bound = taken ? 17589 : 17588;
    Host host{"host-ns", "Namespace host", 43821};
    auto r = start_responder(*host_, 17588, host);
    ASSERT_TRUE(wait_answering(*host_, bound));

    auto peers = ctl_->run(wd::scan_lan_peers(kScanWindowMs, 17588, net_with({"10.77.0.2"})));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].addr, "10.77.0.1:" + std::to_string(bound));
    EXPECT_EQ(peers[0].beacon.wrp_port, 43821);

    // By broadcast alone, and by candidate (whose own port is not used).
    EXPECT_EQ(probe_finds(*ctl_, "host-ns", {}, probe_net({})), "10.77.0.1:43821");
    EXPECT_EQ(probe_finds(*ctl_, "host-ns", {"10.77.0.1:9"}, probe_net({})), "10.77.0.1:43821");
    r.stop->send(true);
    EXPECT_EQ(r.end.get(), wd::ResponderEnd::Stopped);
  }
}

TEST_F(DiscoveryPair, BroadcastsTheBeaconWhenQuiet) {
  auto listener = ctl_->call([&] {
    udp::socket s(ctl_->io(), udp::v4());
    s.set_option(asio::socket_base::reuse_address(true));
    s.bind(udp::endpoint(udp::v4(), 17588));
    return std::make_shared<udp::socket>(std::move(s));
  });
  Host host{"host-b", "Broadcaster", 1234};
  wd::ResponderOptions o;
  o.quiet_interval = 100ms;
  auto r = start_responder(*host_, 17588, host, o);
  auto got = ctl_->run([&]() -> asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
    std::array<char, 2048> buf;
    udp::endpoint from;
    auto recv = [&]() -> asio::awaitable<std::size_t> {
      auto [ec, n] = co_await listener->async_receive_from(asio::buffer(buf), from,
                                                           asio::experimental::as_tuple(asio::use_awaitable));
      co_return ec ? 0 : n;
    };
    auto n = co_await rt::with_timeout(recv(), 30s);
    if (!n || *n == 0) co_return std::nullopt;
    co_return std::pair(std::string(buf.data(), *n), from.address().to_string());
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, *wd::serialize_beacon(host.builder()()));
  EXPECT_EQ(got->second, "10.77.0.1");
  ctl_->call([&] {
    listener->close();
    return 0;
  });
}

TEST_F(DiscoveryPair, NeverAnswersASenderOutsideLocalNetworks) {
  ASSERT_TRUE(pair_->a.ip("addr add 198.51.100.1/24 dev " + pair_->veth_a));
  ASSERT_TRUE(pair_->b.ip("addr add 198.51.100.2/24 dev " + pair_->veth_b));
  Host host{"host-p", "Private only", 1};
  auto r = start_responder(*host_, 17588, host);
  ASSERT_TRUE(wait_answering(*host_, 17588));
  const int before = *host.calls;
  auto outcome = ctl_->run(public_then_private_probe());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second) << "the responder answered a public sender";
  EXPECT_EQ(*host.calls, before + 1);
}
