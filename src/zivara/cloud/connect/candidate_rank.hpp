#pragma once
// Where a mesh node stands relative to this controller, in which order its
// candidate addresses are dialed, and which failure texts end a whole
// connect attempt. All pure: no I/O, no state, no errors.
//
// Candidate texts are "a.b.c.d:port" or "[v6]:port", optionally behind
// "udp://" (a UDP fast-path candidate). Host names are never resolved here.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::string_view kUdpCandidatePrefix = "udp://";

enum class PeerLanLocality : std::uint8_t { SameLan, OverlayMesh, DifferentWan, ZivaraWan };
// The bare variant name ("SameLan", ...).
std::string_view locality_name(PeerLanLocality l);

// An IP literal with a port: "a.b.c.d:port" or "[v6]:port" (nothing else).
using SocketAddrText = ws::IpSocketAddr;
inline std::optional<SocketAddrText> parse_socket_addr(std::string_view text) { return ws::parse_ip_socket_addr(text); }

// The text trimmed, "udp://" removed, then a socket address or a bare IP.
std::optional<ws::IpBytes> parse_endpoint_ip(std::string_view text);

PeerLanLocality classify_peer_lan_locality(const std::vector<std::string>& my_lan_addrs,
                                           const std::vector<ws::Ipv4Bytes>& my_public_ipv4s,
                                           const std::vector<std::string>& node_lan_addrs,
                                           const std::vector<std::string>& node_wan_addrs);

using Prefix24 = std::array<std::uint8_t, 3>;

// 0 (dial first) .. 5 (does not parse).
std::uint8_t candidate_dial_rank(std::string_view candidate, bool same_lan, const std::set<Prefix24>& my_prefixes,
                                 bool ipv6_usable);
// Stable ascending sort by candidate_dial_rank.
void sort_candidates_by_rank(std::vector<std::string>& candidates, bool same_lan, const std::set<Prefix24>& my_prefixes,
                             bool ipv6_usable);

// True when the text holds one of the markers of a final host refusal
// (missing or wrong PIN, control disabled, rejected approval, identity
// mismatch, cross-account, ...), byte-exact and case-sensitive.
bool is_terminal_host_auth_error(std::string_view text);

// IPv4 helpers shared by the race.
bool is_loopback_v4(const ws::Ipv4Bytes& ip);
bool is_shared_space_v4(const ws::Ipv4Bytes& ip);  // 100.64.0.0/10

}  // namespace wevi_zivara::cloud
