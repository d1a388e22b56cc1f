// Candidate ranks, their order, endpoint parsing, the locality of a node and
// the terminal host errors.
#include <gtest/gtest.h>

#include "zivara/cloud/connect/candidate_rank.hpp"

namespace wevi_test::cloud_connect {
namespace {

namespace cc = wevi_zivara::cloud;
using cc::PeerLanLocality;

struct RankCase {
  const char* candidate;
  bool same_lan;
  bool own_prefix;  // 192.168.1 and 169.254.3 among my prefixes
  bool ipv6;
  int rank;
};

TEST(CandidateRank, EachClassOfAddressGetsItsRank) {
  const RankCase cases[] = {
      {"127.0.0.1:9000", false, false, false, 0},
      {"127.0.0.1:9000", true, true, true, 0},
      {"192.168.1.20:8080", true, true, false, 0},
      {"192.168.1.20:8080", false, true, false, 4},
      {"192.168.1.20:8080", true, false, false, 4},
      {"100.101.102.103:8080", false, false, false, 1},
      {"udp://100.101.102.103:8080", false, false, false, 1},
      {"203.0.113.9:443", false, false, false, 3},
      {"udp://203.0.113.9:443", false, false, false, 2},
      {"udp://192.168.1.20:8080", false, true, false, 4},
      {"udp://192.168.1.20:8080", true, true, false, 0},
      {"169.254.3.4:80", false, true, false, 4},
      {"169.254.3.4:80", true, true, false, 0},
      {"[2606:4700::1]:443", false, false, true, 1},
      {"[2606:4700::1]:443", false, false, false, 4},
      {"[::1]:22", true, true, true, 4},
      {"[fe80::1]:22", true, true, true, 4},
      {"[2001:db8::5]:22", true, true, true, 4},
      {"UDP://203.0.113.9:443", false, false, false, 5},
      {" 203.0.113.9:443", false, false, false, 5},
      {"203.0.113.9", false, false, false, 5},
      {"host.example:443", false, false, false, 5},
      {"udp://", false, false, false, 5},
      {"203.0.113.9:65536", false, false, false, 5},
      {"", false, false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    std::set<cc::Prefix24> mine;
    if (c.own_prefix) mine = {{192, 168, 1}, {169, 254, 3}};
    EXPECT_EQ(cc::candidate_dial_rank(c.candidate, c.same_lan, mine, c.ipv6), c.rank)
        << "same_lan=" << c.same_lan << " own_prefix=" << c.own_prefix << " ipv6=" << c.ipv6;
  }
}

TEST(CandidateRank, OrderIsStableWithinEqualRanks) {
  // Ranks 3, 0, 3, 0 in the order A, B, C, D.
  std::vector<std::string> list = {"203.0.113.1:1", "127.0.0.1:2", "203.0.113.3:3", "127.0.0.4:4"};
  cc::sort_candidates_by_rank(list, false, {}, false);
  EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.1:2", "127.0.0.4:4", "203.0.113.1:1", "203.0.113.3:3"}));

  // Unparsable texts stay, last, in their order.
  std::vector<std::string> mixed = {"b.example:1", "203.0.113.1:1", "a.example:1", "udp://203.0.113.2:2"};
  cc::sort_candidates_by_rank(mixed, false, {}, false);
  EXPECT_EQ(mixed, (std::vector<std::string>{"udp://203.0.113.2:2", "203.0.113.1:1", "b.example:1", "a.example:1"}));
}

TEST(CandidateRank, EndpointIpsParseFromEveryForm) {
  using wevi_zivara::ws::IpBytes;
  using wevi_zivara::ws::Ipv4Bytes;
  const auto fd00 = wevi_zivara::ws::parse_ipv6("fd00::1").value();
  EXPECT_EQ(cc::parse_endpoint_ip("  udp://10.0.0.2:80 \t"), IpBytes(Ipv4Bytes{10, 0, 0, 2}));
  EXPECT_EQ(cc::parse_endpoint_ip("10.0.0.2"), IpBytes(Ipv4Bytes{10, 0, 0, 2}));
  EXPECT_EQ(cc::parse_endpoint_ip("[fd00::1]:80"), IpBytes(fd00));
  EXPECT_EQ(cc::parse_endpoint_ip("fd00::1"), IpBytes(fd00));
  EXPECT_FALSE(cc::parse_endpoint_ip("10.0.0.2:abc"));
  EXPECT_FALSE(cc::parse_endpoint_ip("udp:10.0.0.2:80"));
  EXPECT_FALSE(cc::parse_endpoint_ip("host.example:80"));
}

struct LocalityCase {
  const char* name;
  std::vector<std::string> my_lan;
  std::vector<wevi_zivara::ws::Ipv4Bytes> my_public;
  std::vector<std::string> node_lan, node_wan;
  PeerLanLocality want;
};

TEST(PeerLocality, EachSituationGetsItsLocality) {
  const LocalityCase cases[] = {
      {"empty node", {"192.168.1.10:0"}, {}, {}, {}, PeerLanLocality::ZivaraWan},
      {"node loopback in its WAN list", {}, {}, {}, {"203.0.113.8:1", "127.0.0.5:1"}, PeerLanLocality::SameLan},
      {"node ::1", {}, {}, {"[::1]:1"}, {}, PeerLanLocality::SameLan},
      {"shared private /24", {"192.168.1.10:0"}, {}, {"192.168.1.20:1"}, {}, PeerLanLocality::SameLan},
      {"other WANs",
       {"192.168.1.10:0"},
       {{198, 51, 100, 4}},
       {"192.168.1.20:1"},
       {"203.0.113.8:1"},
       PeerLanLocality::DifferentWan},
      {"shared public /24 with a private address",
       {},
       {{198, 51, 100, 4}},
       {"10.1.2.3:1"},
       {"198.51.100.99:1"},
       PeerLanLocality::SameLan},
      {"shared public /24 only", {}, {{198, 51, 100, 4}}, {}, {"198.51.100.99:1"}, PeerLanLocality::ZivaraWan},
      {"my public address found on my own LAN list",
       {"198.51.100.4:0"},
       {},
       {"172.16.0.9:1"},
       {"198.51.100.7:1"},
       PeerLanLocality::SameLan},
      {"shared address space", {"100.64.1.2:0"}, {}, {"100.100.3.4:1"}, {}, PeerLanLocality::OverlayMesh},
      {"overlay IPv6", {"[fd7a:115c:a1e0::1]:0"}, {}, {"[fd7a:115c:ffff::2]:1"}, {}, PeerLanLocality::OverlayMesh},
      {"shared /64",
       {"[2606:4700:1:2::10]:0"},
       {{198, 51, 100, 4}},
       {"[2606:4700:1:2::20]:1"},
       {"203.0.113.8:1"},
       PeerLanLocality::SameLan},
      {"shared unique-local /48",
       {"[fd12:3456:789a:1::1]:0"},
       {},
       {"[fd12:3456:789a:2::1]:1"},
       {},
       PeerLanLocality::OverlayMesh},
      {"unique-local, other /48",
       {"[fd12:3456:789a:1::1]:0"},
       {},
       {"[fd12:3456:0000:2::1]:1"},
       {},
       PeerLanLocality::ZivaraWan},
      {"private /24 ignored when both publics differ",
       {"192.168.1.10:0"},
       {{198, 51, 100, 4}},
       {"192.168.1.20:1"},
       {"203.0.113.8:1"},
       PeerLanLocality::DifferentWan},
      {"documentation and reserved addresses are not public",
       {},
       {{198, 51, 100, 4}},
       {},
       {"198.18.0.1:1", "240.0.0.1:1", "169.254.1.1:1", "0.0.0.0:1"},
       PeerLanLocality::ZivaraWan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cc::locality_name(cc::classify_peer_lan_locality(c.my_lan, c.my_public, c.node_lan, c.node_wan)),
              cc::locality_name(c.want));
  }
}

TEST(TerminalHostErrors, MarkersAreMatchedExactlyAnywhereInTheText) {
  const std::pair<const char*, bool> cases[] = {
      {"hello failed: unauthorized (401)", true},
      {"Unauthorized", false},
      {"host_identity_mismatch", false},
      {"HOST_IDENTITY_MISMATCH: key changed", true},
      {"", false},
      {"拒绝：请输入安全码后重试", true},
      {"refused: cross-account access", true},
      {"cross_account", true},
      {"pin_or_token_required: silent direct probe requires interactive auth", true},
      {"invalid_pin_or_token", true},
      {"rate_limited", true},
      {"超时未确认", true},
      {"failed to connect to 127.0.0.1:1: connection refused", false},
      {"direct P2P unreachable", false},
  };
  for (const auto& [text, terminal] : cases) EXPECT_EQ(cc::is_terminal_host_auth_error(text), terminal) << text;
}

}  // namespace
}  // namespace wevi_test::cloud_connect
