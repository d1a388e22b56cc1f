#pragma once
// Real IPv4 addresses of a name, asked straight from two public resolvers
// through the physical interface while a VPN/TUN answers with fake
// 198.18.0.0/15 addresses. Never fails: every problem gives an empty list.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/ws/net_env.hpp"

namespace wevi_zivara::ws {

// The two resolvers, queried in this order (port 53).
inline constexpr Ipv4Bytes kPhysicalDnsResolvers[2] = {{1, 1, 1, 1}, {8, 8, 8, 8}};

asio::awaitable<Endpoints> resolve_real_ipv4_via_physical_dns(std::string host, std::uint16_t port, BindChoice bind,
                                                              std::chrono::steady_clock::duration limit);

// The message codec, apart for tests. None: the name is not queried.
std::optional<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host, std::uint16_t id);
// Public IPv4 answers of a reply (at most the first 8 answer records), with
// the given port; empty when the reply does not match `id` or is malformed.
Endpoints parse_dns_a_reply(std::span<const std::uint8_t> reply, std::uint16_t id, std::uint16_t port);

}  // namespace wevi_zivara::ws
