// Tunnel events. Each record is the "data" of one event; members in
// declaration order, which the event form writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"

namespace wevi_proto::event {

// "loopback_tunnel_opened": a loopback tunnel is connected.
struct LoopbackTunnelOpened {
  std::string tunnel_id;
  std::uint16_t zivara_loopback_port = 0;
  friend bool operator==(const LoopbackTunnelOpened&, const LoopbackTunnelOpened&) = default;
};
WEVI_JSON_RECORD(LoopbackTunnelOpened);

// "loopback_tunnel_data": one read of a loopback tunnel's host side; eof marks its end.
struct LoopbackTunnelData {
  std::string tunnel_id;
  std::string data_base64;
  bool eof = false;
  friend bool operator==(const LoopbackTunnelData&, const LoopbackTunnelData&) = default;
};
WEVI_JSON_RECORD(LoopbackTunnelData);

// "loopback_tunnel_closed": a loopback tunnel ended.
struct LoopbackTunnelClosed {
  std::string tunnel_id;
  std::string reason;
  friend bool operator==(const LoopbackTunnelClosed&, const LoopbackTunnelClosed&) = default;
};
WEVI_JSON_RECORD(LoopbackTunnelClosed);

// "tcp_tunnel_opened": a TCP tunnel stream is connected.
struct TcpTunnelOpened {
  std::uint32_t stream_id = 0;
  std::optional<std::string> resolved_addr;
  friend bool operator==(const TcpTunnelOpened&, const TcpTunnelOpened&) = default;
};
WEVI_JSON_RECORD(TcpTunnelOpened);

}  // namespace wevi_proto::event
