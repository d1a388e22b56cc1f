// NAT-PMP and PCP: the byte layouts, the answer checks, and the method order
// of a refresh against fake routers on loopback addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "fake_router.hpp"
#include "ipv4_text.hpp"
#include "zivara/portmap/nat_pmp.hpp"
#include "zivara/portmap/pcp.hpp"
#include "zivara/portmap/refresh.hpp"

namespace wevi_zivara::portmap {
namespace {

using wevi_test::Bytes;
using wevi_test::FakeRouter;
using wevi_test::RouterBehaviour;

// Checks the exact request bytes. A NAT-PMP address request is just version 0 and opcode 0, while
// a mapping request is 12 bytes long.
TEST(NatPmpWire, Requests) {
  auto address = nat_pmp_external_ip_request();
  EXPECT_EQ(Bytes(address.begin(), address.end()), (Bytes{0, 0}));
  auto udp = nat_pmp_map_request(MapProtocol::Udp, 0x1B59);
  // 0x1B59 is 7001, high byte first. It stands twice, as the internal port and as the suggested
  // external port, and the last four bytes are the lifetime: 0x0E10 = 3600 seconds.
  EXPECT_EQ(Bytes(udp.begin(), udp.end()), (Bytes{0, 1, 0, 0, 0x1B, 0x59, 0x1B, 0x59, 0, 0, 0x0E, 0x10}));
  auto tcp = nat_pmp_map_request(MapProtocol::Tcp, 7001);
  // The opcode carries the protocol: 1 for UDP above, 2 for TCP here.
  EXPECT_EQ(tcp[1], 2);
}

TEST(NatPmpWire, ExternalAddressAnswer) {
  // Opcode 128 is the request's opcode 0 plus 128. Bytes 2-3 are the result (0 is success), 4-7
  // the router's epoch and 8-11 the external address.
  Bytes good{0, 128, 0, 0, 0, 0, 4, 210, 203, 0, 113, 2};
  EXPECT_EQ(parse_nat_pmp_external_ip_response(good), ip("203.0.113.2"));
  Bytes longer = good;
  longer.push_back(0);
  // Extra bytes after the twelfth are tolerated; an answer one byte short is refused further down.
  EXPECT_EQ(parse_nat_pmp_external_ip_response(longer), ip("203.0.113.2"));
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  } spoil[] = {
      {"version", 0, 1}, {"opcode", 1, 129}, {"result high", 2, 1}, {"result low", 3, 3}, {"shared space", 8, 100}};
  // Each round spoils a fresh copy of the good answer, so a refusal can come only from the field
  // named in the case.
  for (const auto& c : spoil) {
    Bytes b = good;
    b[c.at] = c.value;
    if (std::string_view(c.name) == "shared space") b[9] = 72, b[10] = 0, b[11] = 9;  // 100.72.0.9
    EXPECT_FALSE(parse_nat_pmp_external_ip_response(b)) << c.name;
  }
  EXPECT_FALSE(parse_nat_pmp_external_ip_response(Bytes(good.begin(), good.end() - 1)));
  // A well-formed, successful answer is still refused when its external address is private, as
  // behind a second NAT.
  EXPECT_FALSE(parse_nat_pmp_external_ip_response(Bytes{0, 128, 0, 0, 0, 0, 0, 0, 192, 168, 1, 1}));
}

TEST(NatPmpWire, MappingAnswer) {
  //            ver op   result  epoch        internal   mapped     lifetime
  Bytes good{0, 130, 0, 0, 0, 0, 0, 1, 0x1B, 0x59, 0x9C, 0x40, 0, 0, 0x0E, 0x10};
  // The result is the port the router granted, 0x9C40 = 40000, not the internal port 7001. Opcode
  // 130 is 128 plus the TCP opcode 2.
  EXPECT_EQ(parse_nat_pmp_map_response(good, MapProtocol::Tcp, 7001), 40000);
  EXPECT_FALSE(parse_nat_pmp_map_response(good, MapProtocol::Udp, 7001)) << "opcode of the other protocol";
  EXPECT_FALSE(parse_nat_pmp_map_response(good, MapProtocol::Tcp, 7002)) << "another internal port";
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  } spoil[] = {{"result", 3, 2}, {"mapped port 0", 10, 0}, {"lifetime 0", 14, 0}, {"version", 0, 2}};
  for (const auto& c : spoil) {
    Bytes b = good;
    b[c.at] = c.value;
    // Both bytes of a field must be cleared to make it zero: 0x9C40 without its high byte would
    // still be port 64.
    if (c.at == 10) b[11] = 0;
    // In the same way 0x0E10 without its high byte would leave a lifetime of 16 seconds, not 0.
    if (c.at == 14) b[15] = 0;
    EXPECT_FALSE(parse_nat_pmp_map_response(b, MapProtocol::Tcp, 7001)) << c.name;
  }
  EXPECT_FALSE(parse_nat_pmp_map_response(Bytes(good.begin(), good.end() - 1), MapProtocol::Tcp, 7001));
}

TEST(PcpWire, MapRequestLayout) {
  PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto r = pcp_map_request(ip("10.88.0.2"), nonce, MapProtocol::Udp, 7001);
  // Starting from 60 zero bytes means the comparison below also checks that the reserved fields
  // are zero.
  Bytes want(60, 0);
  want[0] = 2;
  want[1] = 1;
  // Bytes 4-7 hold the lifetime, again 0x0E10 = 3600 seconds.
  want[6] = 0x0E, want[7] = 0x10;
  want[18] = want[19] = 0xFF;
  want[20] = 10, want[21] = 88, want[22] = 0, want[23] = 2;
  std::copy(nonce.begin(), nonce.end(), want.begin() + 24);
  // PCP uses the IP protocol numbers, 17 for UDP and 6 for TCP, unlike the NAT-PMP opcodes 1 and
  // 2.
  want[36] = 17;
  // Internal port in bytes 40-41 and suggested external port in 42-43, both 0x1B59 = 7001.
  want[40] = want[42] = 0x1B;
  want[41] = want[43] = 0x59;
  want[54] = want[55] = 0xFF;
  EXPECT_EQ(Bytes(r.begin(), r.end()), want);
  EXPECT_EQ(pcp_map_request(ip("10.88.0.2"), nonce, MapProtocol::Tcp, 7001)[36], 6);
  EXPECT_NE(fresh_pcp_nonce(), fresh_pcp_nonce());
}

TEST(PcpWire, AnswerChecks) {
  PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto req = pcp_map_request(ip("10.88.0.2"), nonce, MapProtocol::Tcp, 7001);
  // A PCP answer has the same layout as its request, so the copy already holds the right version,
  // nonce, protocol, internal port and IPv4-mapped prefix. Only the fields a router fills in are
  // set below.
  Bytes good(req.begin(), req.end());
  // The top bit marks an answer: 128 + opcode 1 = 129.
  good[1] = 129;
  good[42] = 0x9C, good[43] = 0x40;
  good[56] = 203, good[57] = 0, good[58] = 113, good[59] = 9;
  EXPECT_EQ(parse_pcp_map_response(good, nonce, MapProtocol::Tcp, 7001), (PcpGrant{40000, ip("203.0.113.9")}));
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  } spoil[] = {{"version", 0, 1},     {"opcode", 1, 1},          {"result 2", 3, 2},
               {"nonce", 30, 0xEE},   {"protocol", 36, 17},      {"internal port", 41, 0x5A},
               {"not mapped", 54, 0}, {"shared space", 56, 100}, {"private", 56, 10}};
  for (const auto& c : spoil) {
    Bytes b = good;
    b[c.at] = c.value;
    if (c.at == 56 && c.value == 100) b[57] = 72;
    EXPECT_FALSE(parse_pcp_map_response(b, nonce, MapProtocol::Tcp, 7001)) << c.name;
  }
  Bytes zero_port = good;
  zero_port[42] = zero_port[43] = 0;
  EXPECT_FALSE(parse_pcp_map_response(zero_port, nonce, MapProtocol::Tcp, 7001));
  EXPECT_FALSE(parse_pcp_map_response(Bytes(good.begin(), good.end() - 1), nonce, MapProtocol::Tcp, 7001));
}

// Three fake routers at 127.0.0.2-4 on one port; this machine is 127.0.0.1.
class MethodOrder : public ::testing::Test {
 protected:
  // Builds the routers in the order map() lists them. The first is given port 0, and the port it
  // reports is reused for the other two, because env_ holds one server port for all gateways.
  void start(RouterBehaviour first, RouterBehaviour second, RouterBehaviour third = {}) {
    routers_.push_back(std::make_unique<FakeRouter>(Endpoint4{ip("127.0.0.2"), 0}, first));
    auto port = routers_[0]->port();
    routers_.push_back(std::make_unique<FakeRouter>(Endpoint4{ip("127.0.0.3"), port}, second));
    routers_.push_back(std::make_unique<FakeRouter>(Endpoint4{ip("127.0.0.4"), port}, third));
    for (auto& r : routers_) ASSERT_TRUE(r->ok());
    env_.pmp_server_port = port;
    // The fake routers answer from threads of this process: on a busy machine the default
    // 90 ms can pass before one is scheduled, and the next gateway would be asked. Silent
    // routers cost this much per exchange, so it is no longer.
    env_.router_timeout = std::chrono::milliseconds(500);
    // Stands in for UPnP discovery. It reads upnp_answer_ when it is called, so a test may set the
    // answer after start(); left unset, UPnP finds nothing.
    env_.upnp = [this](const Ipv4& local, std::uint16_t port) -> std::optional<RouterMapping> {
      ++upnp_calls_;
      EXPECT_EQ(local, ip("127.0.0.1"));
      EXPECT_EQ(port, 7001);
      return upnp_answer_;
    };
  }
  std::optional<MethodMapping> map() {
    return map_through_router(ip("127.0.0.1"), {ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4")}, 7001, env_);
  }
  FakeRouter& router(int i) { return *routers_[i]; }

  std::vector<std::unique_ptr<FakeRouter>> routers_;
  PortMapEnv env_;
  int upnp_calls_ = 0;
  std::optional<RouterMapping> upnp_answer_;
};

// A router that gives no NAT-PMP external address and has PCP off. The refusal cases below switch
// PCP back on with one defect each.
RouterBehaviour silent() {
  RouterBehaviour b;
  b.pmp_external.reset();
  b.pcp = false;
  return b;
}

TEST_F(MethodOrder, NatPmpFirst) {
  RouterBehaviour b;
  // A granted port other than the requested 7001 shows that the router's choice is what gets
  // reported.
  b.granted_port = 40000;
  start(b, {});
  EXPECT_EQ(map(), (MethodMapping{kMethodNatPmp, {ip("203.0.113.2"), 40000, 40000}}));
  EXPECT_EQ(router(0).received().size(), 3u);  // address, UDP, TCP
  EXPECT_TRUE(router(1).received().empty());
  EXPECT_EQ(upnp_calls_, 0);
}

TEST_F(MethodOrder, SharedSpaceExternalAddressSkipsToPcp) {
  RouterBehaviour b;
  b.pmp_external = ip("100.72.0.9");
  b.pcp_external = ip("198.51.100.7");
  start(b, {});
  EXPECT_EQ(map(), (MethodMapping{kMethodPcp, {ip("198.51.100.7"), 7001, 7001}}));
  auto got = router(0).received();
  ASSERT_EQ(got.size(), 3u) << "address request, then the two PCP requests; no NAT-PMP mapping";
  EXPECT_EQ(got[0].size(), 2u);
  EXPECT_EQ(got[1].size(), 60u);
  // UDP is asked for before TCP: byte 36 is 17 in the first request and 6 in the second.
  EXPECT_EQ(got[1][36], 17);
  EXPECT_EQ(got[2][36], 6);
  EXPECT_NE(Bytes(got[1].begin() + 24, got[1].begin() + 36), Bytes(got[2].begin() + 24, got[2].begin() + 36))
      << "each PCP request has its own nonce";
}

TEST_F(MethodOrder, NatPmpUdpOnly) {
  RouterBehaviour b;
  b.pmp_map_tcp = false;
  start(b, {});
  auto m = map();
  ASSERT_TRUE(m);
  // In this mapping the UDP port follows the address and the TCP port comes last. A UDP mapping
  // alone is enough to succeed, so PCP does not replace it.
  EXPECT_EQ(*m, (MethodMapping{kMethodNatPmp, {ip("203.0.113.2"), 7001, std::nullopt}}));
}

TEST_F(MethodOrder, RefusedAnswersFallThroughToTheSecondGatewayAndUpnp) {
  struct Case {
    const char* name;
    RouterBehaviour first;
  } cases[] = {
      {"PCP result 2",
       [] {
         auto b = silent();
         b.pcp = true;
         b.pcp_result = 2;
         return b;
       }()},
      {"PCP wrong nonce",
       [] {
         auto b = silent();
         b.pcp = true;
         b.pcp_wrong_nonce = true;
         return b;
       }()},
      {"PCP private external",
       [] {
         auto b = silent();
         b.pcp = true;
         b.pcp_external = ip("10.0.0.2");
         return b;
       }()},
      {"mapping answers from another address",
       [] {
         RouterBehaviour b;
         b.mappings_from_other_address = true;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // start() appends to routers_, so without this router(0) would still be the router of the
    // previous case.
    routers_.clear();
    upnp_calls_ = 0;
    // The third router has the default behaviour, which would grant a NAT-PMP mapping. Contacting
    // it would therefore change the result as well as its received list.
    start(c.first, silent(), RouterBehaviour{});
    upnp_answer_ = RouterMapping{ip("203.0.113.5"), 7001, std::nullopt};
    EXPECT_EQ(map(), (MethodMapping{kMethodUpnpIgd, *upnp_answer_}));
    EXPECT_FALSE(router(0).received().empty());
    EXPECT_FALSE(router(1).received().empty());
    EXPECT_TRUE(router(2).received().empty()) << "a third candidate is never contacted";
    EXPECT_EQ(upnp_calls_, 1);
  }
}

TEST_F(MethodOrder, AllFail) {
  // The third router would answer, so an empty result also shows that the search stops after two
  // gateways.
  start(silent(), silent());
  EXPECT_FALSE(map());
  EXPECT_EQ(upnp_calls_, 1);
  EXPECT_TRUE(router(2).received().empty());
}

TEST_F(MethodOrder, UnbindableLocalStillCountsTwoCandidates) {
  start({}, {}, {});
  env_.upnp = [](const Ipv4&, std::uint16_t) { return std::optional<RouterMapping>(); };
  // 192.0.2.55 is not an address of this machine: both sockets fail to bind.
  auto m = map_through_router(ip("192.0.2.55"), {ip("127.0.0.2"), ip("127.0.0.3"), ip("127.0.0.4")}, 7001, env_);
  EXPECT_FALSE(m);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(router(i).received().empty());
}

TEST(Refresh, SwitchOffOrPortZeroResetsAndReadsNothing) {
  rt::ManualClock clock;
  PortMapState state;
  int asked = 0;
  PortMapEnv env;
  env.clock = &clock;
  env.state = &state;
  env.local_ips = [&](std::uint16_t) {
    ++asked;
    return std::vector<std::string>{"127.0.0.1:0"};
  };
  env.upnp = [&](const Ipv4&, std::uint16_t) {
    ++asked;
    return std::optional<RouterMapping>();
  };
  // A filled snapshot, so that the reset in each half of the test is visible.
  auto old = PortMapSnapshot{clock.now(), kMethodPcp, 7001, 7001, ip("203.0.113.2")};

  env.enabled = [] { return false; };
  ASSERT_TRUE(state.store(old));
  EXPECT_FALSE(refresh_router_port_mapping_blocking(7001, env));
  EXPECT_EQ(state.snapshot(), PortMapSnapshot{});

  // With the switch on, port 0 alone must cause the reset.
  env.enabled = [] { return true; };
  ASSERT_TRUE(state.store(old));
  EXPECT_FALSE(refresh_router_port_mapping_blocking(0, env));
  EXPECT_EQ(state.snapshot(), PortMapSnapshot{});
  EXPECT_EQ(asked, 0) << "nothing is looked up, nothing is sent";
}

TEST(Refresh, NoPrivateLocalAddressContactsNothingAndKeepsTheSnapshot) {
  rt::ManualClock clock;
  PortMapState state;
  PortMapEnv env;
  env.clock = &clock;
  env.state = &state;
  env.enabled = [] { return true; };
  // A path that does not exist keeps the gateways of the machine running the test out of the
  // result.
  env.route_table = "/nonexistent/route";
  env.local_ips = [](std::uint16_t port) {
    EXPECT_EQ(port, 0);
    // Loopback, shared space and IPv6: none of them is a private IPv4 address that a home router
    // could map to.
    return std::vector<std::string>{"127.0.0.1:0", "100.64.3.3:0", "[fd00::1]:0"};
  };
  bool upnp = false;
  env.upnp = [&](const Ipv4&, std::uint16_t) {
    upnp = true;
    return std::optional<RouterMapping>();
  };
  auto old = PortMapSnapshot{clock.now(), kMethodPcp, 7001, 7001, ip("203.0.113.2")};
  ASSERT_TRUE(state.store(old));
  EXPECT_FALSE(refresh_router_port_mapping_blocking(7001, env));
  EXPECT_FALSE(upnp);
  // Unlike the switched-off case above, a missing local address leaves the earlier mapping in
  // place.
  EXPECT_EQ(state.snapshot(), old);
}

}  // namespace
}  // namespace wevi_zivara::portmap
