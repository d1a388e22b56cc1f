// What a hosting device does with `punch_hole_offer`: the answer with its addresses, the
// TCP connect from the WRP listener's port towards the controller's candidates (seen by
// listeners of the test on loopback), the UDP punch of the host's multiplexer (seen by a
// socket of the test in a namespace pair), and the limit of 4 offers per 10 s.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <asio/ip/tcp.hpp>

#include "host_agent_support.hpp"
#include "support/netns.hpp"
#include "support/ns_loop.hpp"
#include "zivara/cloud/agent/punch_handling.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"

namespace wevi_test {
namespace {

using asio::ip::tcp;
using nlohmann::json;

// A blocking listener of the test; optionally sharing its port the way the WRP listener does.
class TestListener {
 public:
  explicit TestListener(const tcp::endpoint& at, bool reuse_port = false) : acceptor_(io_) {
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (reuse_port) {
      const int on = 1;
      ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    acceptor_.bind(at);
    acceptor_.listen();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string text() const {
    const auto ep = acceptor_.local_endpoint();
    return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                : ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // The peer of the next connection accepted before the deadline.
  std::optional<tcp::endpoint> accepted(std::chrono::milliseconds within = 20s) {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    std::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return std::nullopt;
    return s.remote_endpoint(ec);
  }
  // Whether a connection is waiting to be accepted, without waiting.
  bool pending() {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

json offer(const std::string& sid, const std::vector<std::string>& peer_addrs) {
  return envelope("punch_hole_offer",
                  {{"session_id", sid}, {"controller_device_id", "dev-controller"}, {"peer_addrs", peer_addrs}});
}

class PunchOffer : public HostAgentTest {
 protected:
  PunchOffer() {
    punch.udp_preflight = [this] {
      ++preflights;
      wevi_zivara::preflight::UdpPreflightReport r;
      r.status = udp_status.load();
      return r;
    };
    punch.punch_towards = [this](const std::vector<std::string>& c) {
      std::lock_guard lock(m);
      punched.push_back(c);
    };
    addrs.portmap = {"198.51.100.9:47001"};
    addrs.mux = {"udp://198.51.100.9:40000", "198.51.100.9:47001"};
  }

  // The answers received for `sid`.
  std::vector<json> answers(const std::string& sid) {
    cloud.sync();
    std::vector<json> out;
    for (const auto& a : cloud.signal_messages(conn, "punch_hole_ready"))
      if (a["payload"].value("session_id", "") == sid) out.push_back(a["payload"]);
    return out;
  }
  std::vector<std::vector<std::string>> punched_now() {
    std::lock_guard lock(m);
    return punched;
  }

  TestListener wrp{tcp::endpoint(asio::ip::address_v4::any(), 0), true};
  std::atomic<wevi_zivara::preflight::UdpPreflightStatus> udp_status{wevi_zivara::preflight::UdpPreflightStatus::Ok};
  std::atomic<int> preflights{0};
  std::mutex m;
  std::vector<std::vector<std::string>> punched;
};

TEST_F(PunchOffer, TheHostPunchesFromItsListenerPortAndAnswersWithItsAddresses) {
  start_host(cloud.base_url(), test_registration(wrp.port()));
  TestListener v4(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TestListener udp_only(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string udp_candidate = "udp://127.0.0.1:" + std::to_string(udp_only.port());
  send_handled(offer("ps-1", {udp_candidate, v4.text(), "127.0.0.1:80", v4.text()}));

  const auto a = answers("ps-1");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["target_device_id"], "dev-controller");
  EXPECT_EQ(a[0]["host_addrs"], json({"198.51.100.9:47001", "udp://198.51.100.9:40000"}))
      << "port mapping first, then the multiplexer's WAN addresses not yet listed";
  // The cleaned candidates go to the multiplexer: no privileged port, no repeat.
  EXPECT_EQ(punched_now(), (std::vector<std::vector<std::string>>{{udp_candidate, v4.text()}}));

  const auto from = v4.accepted();
  ASSERT_TRUE(from);
  EXPECT_EQ(from->port(), wrp.port()) << "the connect leaves from the WRP listener's port";
  EXPECT_FALSE(udp_only.pending()) << "a udp:// candidate gets no TCP connect";
  EXPECT_TRUE(warnings().empty());
}

TEST_F(PunchOffer, TheUdpVerdictTheSwitchesAndTheListenerPortShapeWhatHappens) {
  TestListener v4(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TestListener v6(tcp::endpoint(asio::ip::address_v6::loopback(), 0));
  const struct {
    const char* what;
    bool hosting, udp_punch, ipv6, udp_works;
    bool answered, udp_punched, v6_connect;
  } cases[] = {
      {"all on", true, true, true, true, true, true, true},
      {"UDP fails its self-test", true, true, true, false, true, false, true},
      {"UDP punching off", true, false, true, true, true, false, true},
      {"IPv6 direct off", true, true, false, true, true, true, false},
      {"not hosting", false, true, true, true, false, true, true},
  };
  start_host(cloud.base_url(), test_registration(wrp.port()));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = profiles.active();
    p.enable_udp_hole_punch = c.udp_punch;
    p.enable_ipv6_direct = c.ipv6;
    profiles.apply(p, true);
    udp_status = c.udp_works ? wevi_zivara::preflight::UdpPreflightStatus::Ok
                             : wevi_zivara::preflight::UdpPreflightStatus::Blocked;
    const int preflights_before = preflights.load();
    const std::size_t punched_before = punched_now().size();
    if (!c.hosting) {
      // A second connection registers as a device without a listener.
      handle->stop_signal->send(true);
      ASSERT_TRUE(agent_ended());
      handle.reset();
      start_host(cloud.base_url(), test_registration(0), 2);
    }
    const std::string sid = "ps-case-" + std::to_string(++n);
    // The IPv6 candidate first: once the IPv4 connect is seen, one towards IPv6 would have come.
    send_handled(offer(sid, {v6.text(), v4.text()}));
    ASSERT_TRUE(v4.accepted());
    EXPECT_EQ(v6.accepted(c.v6_connect ? 20s : 0ms).has_value(), c.v6_connect);
    EXPECT_EQ(preflights.load() - preflights_before, c.udp_punch ? 1 : 0) << "the self-test only when punching";
    EXPECT_EQ(punched_now().size() - punched_before, c.udp_punched ? 1u : 0u);
    const auto a = answers(sid);
    ASSERT_EQ(a.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      const json want =
          c.udp_punched ? json({"198.51.100.9:47001", "udp://198.51.100.9:40000"}) : json({"198.51.100.9:47001"});
      EXPECT_EQ(a[0]["host_addrs"], want);
    }
  }
}

TEST_F(PunchOffer, FourOffersAreTakenPerTenSecondsAndTheFifthIsWarnedAbout) {
  start_host(cloud.base_url(), test_registration(wrp.port()));
  for (int i = 1; i <= 5; ++i) send_handled(offer("pr-" + std::to_string(i), {}));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(answers("pr-" + std::to_string(i)).size(), 1u) << i;
  EXPECT_TRUE(answers("pr-5").empty());
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("rate-limited excessive PunchHoleOffer burst on signaling channel"), std::string::npos) << w[0];
  // Once the first four are more than 10 s old, offers are taken again.
  clock.advance(10s + 1ms);
  send_handled(offer("pr-6", {}));
  EXPECT_EQ(answers("pr-6").size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

// Namespaces a (10.77.0.1) and b (10.77.0.2): the host's multiplexer bound in a, the
// controller's socket in b.
TEST_F(PunchOffer, TheMultiplexerPunchesTowardsTheControllersUdpCandidate) {
  WEVI_REQUIRE_NETNS();
  netns::Pair net;
  ASSERT_TRUE(net.ok);
  std::atomic<int> got{0};
  std::atomic<bool> ready{false}, stop{false};
  std::atomic<std::uint16_t> port{0};
  netns::NsThread receiver(net.b.name(), [&] {
    udp::TestSocket sock(asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.2"), 0));
    port = sock.local().port();
    ready = true;
    while (!stop) {
      if (auto r = sock.recv(5ms)) {
        const auto& d = r->first;
        if (d.size() == 20 && d[0] == 'W' && d[1] == 'V' && d[2] == wevi_zivara::udp_fast::kTypePunch) ++got;
      }
    }
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  netns::NsLoop host(net.a.name());
  ASSERT_TRUE(host.ok());
  wevi_zivara::udp_fast::ActiveMuxSlot slot;
  auto mux = host.call([&] {
    return wevi_zivara::udp_fast::HostUdpMux::bind_matching_with_streams(
        host.io().get_executor(), asio::ip::make_address("0.0.0.0"), 0,
        udp::quiet_env(&wevi_zivara::rt::system_clock(), &slot));
  });
  ASSERT_TRUE(mux);
  punch.punch_towards = [&slot](const std::vector<std::string>& c) {
    wevi_zivara::udp_fast::active_host_punch_towards(c, slot);
  };
  start_host(cloud.base_url(), test_registration(wrp.port()));
  // A private candidate is kept: the cloud is on this machine.
  send_handled(offer("pu-1", {"udp://10.77.0.2:" + std::to_string(port.load())}));
  EXPECT_TRUE(eventually([&] { return got.load() >= 5; }, 30s)) << got.load() << " punch datagrams";
  stop = true;
  receiver.join();
  host.call([&] {
    mux->stop();
    return true;
  });
}

}  // namespace
}  // namespace wevi_test
