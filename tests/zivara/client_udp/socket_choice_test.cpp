// Which local address the fast-path socket takes, in a namespace with a
// physical-looking interface (a veth end named eth0) and a TUN: nothing is
// sent, the socket is only bound and connected.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/netns.hpp"
#include "udp_rig.hpp"

namespace {

using namespace wevi_test::client_udp;
namespace netns = wevi_test::netns;

struct Bound {
  bool ok = false;
  std::string local;
  bool physical = false;
  std::uint32_t unicast_if = 0;  // as the socket holds it (network order)
  bool v6 = false;
};

Bound bind_in(const std::string& ns, const std::string& peer, bool prefer_physical) {
  return netns::in_netns(ns, [&] {
    asio::io_context io;
    Bound b;
    auto s = cl::bind_connected_client_udp_socket_with_mode(
        io.get_executor(), udp::endpoint(asio::ip::make_address(peer), 41000), prefer_physical);
    if (!s) return b;
    b.ok = true;
    b.local = s->socket->local_endpoint().address().to_string();
    b.physical = s->bound_to_physical_nic;
    b.v6 = s->socket->local_endpoint().address().is_v6();
    if (!b.v6) {
      socklen_t len = sizeof b.unicast_if;
      (void)::getsockopt(s->socket->native_handle(), IPPROTO_IP, 50, &b.unicast_if, &len);
    }
    return b;
  });
}

class SocketChoiceTest : public testing::Test {
 protected:
  void SetUp() override {
    WEVI_REQUIRE_NETNS();
    ns_.emplace("uc");
    ASSERT_TRUE(ns_->ok());
    // eth0 (198.51.100.10/24) looks physical; tun0 is a point-to-point VPN
    // that carries the default route and 192.168.1.0/24, as a VPN would.
    ASSERT_TRUE(ns_->lo_up());
    ASSERT_TRUE(add_physical("eth0", "198.51.100.10/24"));
    ASSERT_TRUE(ns_->ip("addr add 2001:db8::10/64 dev eth0 nodad"));
    ASSERT_TRUE(ns_->ip("tuntap add tun0 mode tun") && ns_->ip("addr add 10.8.0.2 peer 10.8.0.1 dev tun0") &&
                ns_->ip("link set tun0 up"));
    ASSERT_TRUE(ns_->ip("route add default dev tun0 metric 10") && ns_->ip("route add default dev eth0 metric 100") &&
                ns_->ip("route add 192.168.1.0/24 dev tun0"));
    eth0_index_ = netns::in_netns(ns_->name(), [] { return ::if_nametoindex("eth0"); });
    ASSERT_NE(eth0_index_, 0u);
  }
  // A physical-looking interface: one end of a veth pair (this kernel has no
  // dummy devices), its other end, virtually named and without address, beside it.
  bool add_physical(const std::string& name, const std::string& cidr) {
    const std::string peer = "veth" + name;
    return ns_->ip("link add " + name + " type veth peer name " + peer) &&
           ns_->ip("addr add " + cidr + " dev " + name) && ns_->ip("link set " + peer + " up") &&
           ns_->ip("link set " + name + " up");
  }
  std::optional<netns::Namespace> ns_;
  std::uint32_t eth0_index_ = 0;
};

TEST_F(SocketChoiceTest, PrivatePeerWithoutPhysicalCandidateIsNeverPinnedToTheEgress) {
  const auto b = bind_in(ns_->name(), "192.168.1.20", true);
  ASSERT_TRUE(b.ok);
  EXPECT_FALSE(b.physical);
  EXPECT_EQ(b.unicast_if, 0u);
  // Unbound, the route chose the VPN's address; the egress would be 198.51.100.10.
  EXPECT_EQ(b.local, "10.8.0.2");
}

TEST_F(SocketChoiceTest, PublicPeerWhileTheTunIsUpIsPinnedToThePhysicalEgress) {
  const auto b = bind_in(ns_->name(), "203.0.113.5", true);
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(b.physical);
  EXPECT_EQ(b.local, "198.51.100.10");
  EXPECT_EQ(b.unicast_if, htonl(eth0_index_)) << "IP_UNICAST_IF holds the index in network byte order";
  // Without the preference the route decides (the TUN).
  const auto plain = bind_in(ns_->name(), "203.0.113.5", false);
  ASSERT_TRUE(plain.ok);
  EXPECT_FALSE(plain.physical);
  EXPECT_EQ(plain.unicast_if, 0u);
  EXPECT_EQ(plain.local, "10.8.0.2");
}

TEST_F(SocketChoiceTest, PhysicalLanCandidateWinsForItsOwnSubnet) {
  // A LAN whose traffic the VPN would capture.
  ASSERT_TRUE(add_physical("eth1", "192.168.50.10/24") && ns_->ip("route add 192.168.50.0/25 dev tun0"));
  const auto eth1 = netns::in_netns(ns_->name(), [] { return ::if_nametoindex("eth1"); });
  const auto b = bind_in(ns_->name(), "192.168.50.7", true);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.local, "192.168.50.10");
  EXPECT_TRUE(b.physical);
  EXPECT_EQ(b.unicast_if, htonl(eth1));
}

TEST_F(SocketChoiceTest, VpnPeerTakesTheVirtualInterface) {
  // 10.8.0.1 is the TUN's peer: the virtual candidate, never physical.
  const auto b = bind_in(ns_->name(), "10.8.0.1", true);
  ASSERT_TRUE(b.ok);
  EXPECT_FALSE(b.physical);
  EXPECT_EQ(b.local, "10.8.0.2");
}

TEST_F(SocketChoiceTest, Ipv6PeerGetsTheUnspecifiedAddress) {
  for (bool prefer : {true, false}) {
    const auto b = bind_in(ns_->name(), "2001:db8::5", prefer);
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(b.v6);
    EXPECT_FALSE(b.physical);
    EXPECT_EQ(b.local, "2001:db8::10") << "the route's source, not a pinned one";
  }
}

}  // namespace
