#pragma once
// Which addresses a host may dial for a TCP tunnel: a block list of
// addresses no tunnel may reach (unspecified, broadcast, multicast,
// link-local and cloud metadata endpoints, documentation and benchmarking
// ranges, also when embedded in IPv6 forms) and the host's tunnel scope
// ("disabled", "loopback_only" or "routable"). Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::tunnel {

// None when the address may be dialled, else the refusal text.
std::optional<std::string> validate_tcp_tunnel_target_ip(const ws::IpBytes& ip, std::string_view scope);
// The IPv4 rules; `scope` already trimmed.
std::optional<std::string> validate_ipv4_ssrf_and_scope(const ws::Ipv4Bytes& ip, std::string_view scope);
// The IPv4 address carried by a mapped, translated, NAT64, 6to4 or
// IPv4-compatible IPv6 address.
std::optional<ws::Ipv4Bytes> extract_embedded_ipv4_from_ipv6(const ws::Ipv6Bytes& ip);

// Standard text forms: dotted quad; RFC 5952 for IPv6.
std::string ip_text(const ws::IpBytes& ip);

}  // namespace wevi_zivara::tunnel
