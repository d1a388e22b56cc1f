#pragma once
// What one mapping method got from the router, and the constants the
// methods share.
#include <chrono>
#include <cstdint>
#include <optional>

#include "zivara/portmap/addr.hpp"

namespace wevi_zivara::portmap {

// The router's public address plus the external port of each protocol that
// was mapped; at least one port is present.
struct RouterMapping {
  Ipv4 external_ipv4{};
  std::optional<std::uint16_t> udp_external_port;
  std::optional<std::uint16_t> tcp_external_port;
  bool operator==(const RouterMapping&) const = default;
};

enum class MapProtocol : std::uint8_t { Udp, Tcp };

inline constexpr std::uint32_t kRequestedLeaseSeconds = 3600;
inline constexpr std::uint16_t kNatPmpServerPort = 5351;              // NAT-PMP and PCP, UDP
inline constexpr std::chrono::milliseconds kNatPmpSocketTimeout{90};  // send and receive each
inline constexpr std::size_t kNatPmpReceiveBuffer = 128;

}  // namespace wevi_zivara::portmap
