#pragma once
// Hole punching: short bursts of unsealed 20-byte punch datagrams towards a
// peer's candidate addresses (and the neighbouring ports of public IPv4
// ones), so that NATs on the way open mappings. No answer, no state.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

namespace wevi_zivara::udp_fast {

// Outside 0.0.0.0, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16,
// 198.18/15, 100.64/10, 224/4 and 240/4.
bool is_public_wan_ipv4(const asio::ip::address_v4& ip);

// The ordered, duplicate-free targets of the first 12 candidate texts
// ("udp://" optional; "a.b.c.d:port" or "[v6]:port").
std::vector<asio::ip::udp::endpoint> build_punch_targets(const std::vector<std::string>& candidates);

std::array<std::uint8_t, 20> build_punch_datagram(std::uint64_t burst_number);

// Pauses before the five waves.
inline constexpr std::array<std::chrono::milliseconds, 5> kPunchWaveDelays{
    std::chrono::milliseconds(0), std::chrono::milliseconds(30), std::chrono::milliseconds(75),
    std::chrono::milliseconds(150), std::chrono::milliseconds(280)};

}  // namespace wevi_zivara::udp_fast
