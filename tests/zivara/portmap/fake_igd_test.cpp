// Our own fake router in namespaces this test makes, for what a real router
// does not do on request: an SSDP answer from a public address, an absolute
// control URL on another port, a double-NAT external address, a refused TCP
// mapping, refused NAT-PMP and PCP answers on the way to UPnP.
//
//   lan ns: 10.77.0.2 (default via 10.77.0.1)  <-veth->  router ns: 10.77.0.1 + 203.0.113.20
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "fake_router.hpp"
#include "ipv4_text.hpp"
#include "sockets.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "zivara/portmap/refresh.hpp"
#include "zivara/portmap/upnp.hpp"

namespace wevi_zivara::portmap {
namespace {

using namespace std::chrono_literals;
using wevi_test::wait_until;
using wevi_test::netns::in_netns;
using wevi_test::netns::Namespace;
using wevi_test::netns::run_quiet;

// One request as the client sent it, split at the blank line; `head` keeps the request line and
// the headers so that tests can search their exact text.
struct HttpSeen {
  std::string method, path, head, body;
};

// SSDP and HTTP of an IGD. The first M-SEARCH gets a decoy answer from the
// public address, then the real one from 10.77.0.1.
class FakeIgd {
 public:
  struct Options {
    std::string external_ip = "203.0.113.7";
    int tcp_mapping_status = 500;
  };

  // A socket belongs to the network namespace of the thread that creates it, so this must run on a
  // thread inside the router namespace. The threads start after all three sockets are known to be
  // good; if one failed, none starts and ok() tells the caller.
  explicit FakeIgd(Options o) : options_(std::move(o)) {
    ssdp_ = wevi_test::bind_udp({ip("10.77.0.1"), 1900});
    decoy_ = wevi_test::bind_udp({ip("203.0.113.20"), 0});
    http_ = wevi_test::listen_tcp({ip("10.77.0.1"), 5000});
    if (!ok()) return;
    ssdp_thread_ = std::thread([this] { serve_ssdp(); });
    http_thread_ = std::thread([this] { serve_http(); });
  }
  // The order matters: shutdown wakes the threads blocked in recvfrom and accept, the joins wait
  // for them to leave, and the descriptors are closed last so that neither thread can use a closed
  // or reused number. The decoy socket has no reader and needs just the close.
  ~FakeIgd() {
    for (int fd : {ssdp_, http_})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (ssdp_thread_.joinable()) ssdp_thread_.join();
    if (http_thread_.joinable()) http_thread_.join();
    for (int fd : {ssdp_, decoy_, http_})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ssdp_ >= 0 && decoy_ >= 0 && http_ >= 0; }
  std::vector<HttpSeen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Counts searches as they are read, including those that get no answer, from a thread other than
  // the test's; hence the atomic.
  int searches() const { return searches_; }

 private:
  void serve_ssdp() {
    for (;;) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(ssdp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      // The old value is tested: it is 0 for the first search, which gets both answers below, and
      // above 0 for later ones, which are counted and dropped.
      if (searches_++ > 0) continue;
      // The decoy goes out first and names a path of its own, so a client that trusted it would
      // show up in seen() as a GET of /decoy.xml. The two answers also spell the header name in
      // different case, and the client must find the mixed-case one.
      std::string decoy = "HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1:5000/decoy.xml\r\n\r\n";
      std::string real =
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: x\r\n"
          "Location: http://10.77.0.1:5000/rootDesc.xml\r\n\r\n";
      ::sendto(decoy_, decoy.data(), decoy.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      ::sendto(ssdp_, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // Serves one connection at a time and closes it after a single answer, so the order of seen_ is
  // the order in which the connections were accepted.
  void serve_http() {
    for (;;) {
      int c = ::accept(http_, nullptr, nullptr);
      if (c < 0) return;
      HttpSeen req = read_request(c);
      auto reply = answer(req);
      {
        // Recorded before the answer goes: the client may look at once.
        std::lock_guard lock(mutex_);
        seen_.push_back(req);
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  // Reads until the headers and the announced body are in, the peer closes, or nothing arrives for
  // two seconds. In the last two cases whatever came so far is still split and returned.
  static HttpSeen read_request(int c) {
    std::string raw;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (wevi_test::readable(c, 2s)) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      auto end = raw.find("\r\n\r\n");
      // `need` stays at npos, which no size reaches, until the blank line is found, and is then
      // computed once. With the blank line at offset 100 and a length of 40 it becomes 100 + 4 +
      // 40 = 144. The name and its space take 16 characters, hence cl + 16; a match past the
      // headers belongs to the body and is ignored.
      if (end != std::string::npos && need == std::string::npos) {
        auto cl = raw.find("Content-Length: ");
        need = end + 4 + (cl < end ? std::stoul(raw.substr(cl + 16)) : 0);
      }
      if (raw.size() >= need) break;
    }
    HttpSeen s;
    auto end = raw.find("\r\n\r\n");
    s.head = raw.substr(0, end);
    s.body = end == std::string::npos ? "" : raw.substr(end + 4);
    auto sp1 = s.head.find(' '), sp2 = s.head.find(' ', sp1 + 1);
    s.method = s.head.substr(0, sp1);
    s.path = s.head.substr(sp1 + 1, sp2 - sp1 - 1);
    return s;
  }

  // Routes by method and path, then by the action name at the end of the SOAPAction header, where
  // the closing quote makes the match exact. Anything else gets 404, including /v1ctl, so a client
  // that chose the version 1 service would get no external address.
  std::string answer(const HttpSeen& r) const {
    auto reply = [](int status, const std::string& body) {
      return fmt::format("HTTP/1.1 {} X\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n\r\n{}", status, body.size(),
                         body);
    };
    // Version 1 is listed first, so taking the first match is not enough to pass. The version 2
    // URL names port 5555, where this fake has no listener: the POSTs arrive just when the client
    // keeps the path and connects to the description's own address and port.
    if (r.method == "GET" && r.path == "/rootDesc.xml")
      return reply(200,
                   "<root><device><serviceList>"
                   "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                   "<controlURL>/v1ctl</controlURL></service>"
                   "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
                   "<controlURL>http://10.77.0.1:5555/ctl</controlURL></service>"
                   "</serviceList></device></root>");
    if (r.method == "POST" && r.path == "/ctl") {
      if (r.head.find("#GetExternalIPAddress\"") != std::string::npos)
        return reply(200, "<s:Envelope><s:Body><u:GetExternalIPAddressResponse><u:NewExternalIPAddress>" +
                              options_.external_ip +
                              "</u:NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                              "</s:Body></s:Envelope>");
      // The UDP mapping succeeds regardless of the options; tcp_mapping_status decides the TCP one
      // alone.
      if (r.head.find("#AddPortMapping\"") != std::string::npos) {
        bool tcp = r.body.find("<NewProtocol>TCP</NewProtocol>") != std::string::npos;
        return reply(tcp ? options_.tcp_mapping_status : 200, "<s:Envelope/>");
      }
    }
    return reply(404, "");
  }

  Options options_;
  int ssdp_ = -1, decoy_ = -1, http_ = -1;
  std::thread ssdp_thread_, http_thread_;
  std::atomic<int> searches_{0};
  std::mutex mutex_;
  std::vector<HttpSeen> seen_;
};

// Builds a fresh pair of namespaces for each test and hands out fakes that live in the router one,
// plus a client configuration that points at them. Tests run the client code through
// in_netns(lan_, ...), so its packets cross the veth link.
class FakeIgdRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    WEVI_REQUIRE_NETNS();
    lan_ns_.emplace("pml");
    rtr_ns_.emplace("pmr");
    ASSERT_TRUE(lan_ns_->ok() && rtr_ns_->ok());
    lan_ = lan_ns_->name();
    rtr_ = rtr_ns_->name();
    // Each command relies on the earlier ones: the link must exist before it gets addresses, and
    // l0 needs its address and must be up before the kernel accepts a default route through
    // 10.77.0.1.
    for (const auto& s : {
             "ip link add r0 netns " + rtr_ + " type veth peer name l0 netns " + lan_,
             "ip -n " + rtr_ + " addr add 10.77.0.1/24 dev r0",
             "ip -n " + rtr_ + " addr add 203.0.113.20/24 dev r0",
             "ip -n " + rtr_ + " link set r0 up",
             "ip -n " + lan_ + " addr add 10.77.0.2/24 dev l0",
             "ip -n " + lan_ + " link set l0 up",
             "ip -n " + lan_ + " route add default via 10.77.0.1",
         })
      ASSERT_TRUE(run_quiet(s)) << s;
  }

  std::unique_ptr<FakeIgd> start_igd(FakeIgd::Options o) {
    auto igd = in_netns(rtr_, [&] { return std::make_unique<FakeIgd>(o); });
    EXPECT_TRUE(igd && igd->ok());
    return igd;
  }
  std::unique_ptr<wevi_test::FakeRouter> start_router(wevi_test::RouterBehaviour b) {
    auto r = in_netns(rtr_, [&] {
      return std::make_unique<wevi_test::FakeRouter>(Endpoint4{ip("10.77.0.1"), kNatPmpServerPort}, b,
                                                     ip("203.0.113.20"));
    });
    EXPECT_TRUE(r && r->ok());
    return r;
  }
  UpnpConfig upnp_config() const {
    UpnpConfig c;
    c.ssdp_destination = {ip("10.77.0.1"), 1900};  // the fake listens for unicast searches
    // The fake answers from a thread of this busy test process, maybe much
    // later than a router's 180 ms; the exchange is what is tested here, and
    // the search ends at the first usable answer.
    c.ssdp_window = wevi_test::kReadyLimit;
    c.ssdp_receive_timeout = wevi_test::kReadyLimit;
    c.http = {wevi_test::kReadyLimit, wevi_test::kReadyLimit, wevi_test::kReadyLimit, wevi_test::kReadyLimit};
    return c;
  }
  // The environment keeps a pointer to `state`, so the state must outlive it; the UPnP
  // configuration is copied into the callback instead.
  PortMapEnv env(PortMapState& state, bool enabled) const {
    PortMapEnv e;
    e.enabled = [enabled] { return enabled; };
    e.local_ips = [](std::uint16_t) { return std::vector<std::string>{"10.77.0.2:0"}; };
    e.route_table = "/proc/thread-self/net/route";
    e.state = &state;
    e.router_timeout = std::chrono::milliseconds(2000);  // the fake, too, may be slow to be scheduled
    auto cfg = upnp_config();
    e.upnp = [cfg](const Ipv4& local, std::uint16_t port) { return try_upnp_igd(local, port, cfg); };
    return e;
  }

  std::optional<Namespace> lan_ns_, rtr_ns_;
  std::string lan_, rtr_;
};

TEST_F(FakeIgdRouter, PublicSsdpAnswerIgnoredAbsoluteControlUrlUsedOnTheDescriptionsAddress) {
  auto igd = start_igd({});
  auto cfg = upnp_config();
  auto got = in_netns(lan_, [&] { return try_upnp_igd(ip("10.77.0.2"), 7001, cfg); });
  ASSERT_TRUE(got);
  // The empty last field is the TCP port: a refused TCP mapping leaves the UDP one standing and
  // does not fail the whole attempt.
  EXPECT_EQ(*got, (RouterMapping{ip("203.0.113.7"), 7001, std::nullopt})) << "the TCP mapping was refused with 500";

  auto seen = igd->seen();
  // One description fetch, one external address query, then the UDP and the TCP mapping, in that
  // order; the indexes below depend on it.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /rootDesc.xml") << "the decoy Location is never fetched";
  EXPECT_NE(seen[0].head.find("\r\nHost: 10.77.0.1:5000\r\n"), std::string::npos);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i].method + " " + seen[i].path, "POST /ctl");
  EXPECT_NE(seen[1].head.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:2#GetExternalIPAddress\""),
            std::string::npos);
  EXPECT_NE(seen[2].head.find("Content-Type: text/xml; charset=\"utf-8\""), std::string::npos);
  EXPECT_NE(seen[2].head.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping\""),
            std::string::npos);
  EXPECT_NE(seen[2].body.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>7001</NewExternalPort>"
                              "<NewProtocol>UDP</NewProtocol>"),
            std::string::npos);
  EXPECT_NE(seen[2].body.find("<NewInternalClient>10.77.0.2</NewInternalClient>"), std::string::npos);
  EXPECT_NE(seen[3].body.find("<NewProtocol>TCP</NewProtocol>"), std::string::npos);
  // Each search is counted as the fake reads it, maybe after the answer.
  EXPECT_TRUE(wait_until([&] { return igd->searches() >= 3; }));
  // The wait above ends at three or more, so this exact check is what catches a fourth search
  // already counted.
  EXPECT_EQ(igd->searches(), 3);
}

TEST_F(FakeIgdRouter, DoubleNatEndsBeforeAnyMapping) {
  auto igd = start_igd({.external_ip = "10.0.0.2"});
  auto cfg = upnp_config();
  EXPECT_FALSE(in_netns(lan_, [&] { return try_upnp_igd(ip("10.77.0.2"), 7001, cfg); }));
  auto seen = igd->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].head.find("#GetExternalIPAddress"), std::string::npos);
}

TEST_F(FakeIgdRouter, SwitchOffSendsNothing) {
  auto router = start_router({});
  PortMapState state;
  // Starts from a stored mapping so that the comparison with an empty snapshot below proves the
  // disabled refresh clears old state, rather than finding it empty from the start.
  ASSERT_TRUE(state.store(PortMapSnapshot{rt::system_clock().now(), kMethodPcp, 9, 9, ip("203.0.113.2")}));
  auto off = env(state, false);
  EXPECT_FALSE(in_netns(lan_, [&] { return refresh_router_port_mapping_blocking(7001, off); }));
  EXPECT_EQ(state.snapshot(), PortMapSnapshot{});
  // Then a refresh with the switch on: the router must see only its three
  // datagrams, none left over from the refresh that was off.
  auto on = env(state, true);
  auto snap = in_netns(lan_, [&] { return refresh_router_port_mapping_blocking(7001, on); });
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->method, kMethodNatPmp);
  auto got = router->received();
  // The external address request, then the UDP and TCP mappings. The first is the two-byte request
  // checked below, so PCP, whose requests are 60 bytes here, was not tried.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (wevi_test::Bytes{0, 0}));
}

TEST_F(FakeIgdRouter, RefusedNatPmpAndPcpFallBackToUpnp) {
  wevi_test::RouterBehaviour b;
  b.pmp_external = ip("100.72.0.9");  // shared address space
  b.pcp_wrong_nonce = true;
  auto router = start_router(b);
  auto igd = start_igd({.tcp_mapping_status = 200});
  PortMapState state;
  auto e = env(state, true);
  auto snap = in_netns(lan_, [&] { return refresh_router_port_mapping_blocking(7001, e); });
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->method, kMethodUpnpIgd);
  EXPECT_EQ(snap->advertised_wan_addrs(), (std::vector<std::string>{"203.0.113.7:7001", "udp://203.0.113.7:7001"}));
  EXPECT_EQ(state.snapshot(), snap);
  // 10.77.0.1 from the route table and 10.77.0.254 derived: only the first
  // exists, and it got an address request and two PCP requests per try.
  EXPECT_EQ(router->received().size(), 3u);
}

}  // namespace
}  // namespace wevi_zivara::portmap
