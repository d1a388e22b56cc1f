#pragma once
// One host session's tunnels behind the two calls the session loop makes:
// a request and a binary packet. Destroying it ends every tunnel of the
// session (the two session guards).
#include <cstdint>
#include <memory>
#include <optional>

#include "proto/request/request.hpp"
#include "zivara/tunnel/host_loopback.hpp"
#include "zivara/tunnel/host_tcp.hpp"

namespace wevi_zivara::tunnel {

class HostTunnelSession {
 public:
  explicit HostTunnelSession(HostTunnelContext context);

  // True when the request is a tunnel request (handled; answers go to the sink).
  bool handle_request(const wevi_proto::WrpRpcRequest& request, std::optional<std::uint64_t> req_id);
  // True when the packet is a tunnel packet (0x30..0x32). Packets that do not
  // decode, or arrive while tunnels are not allowed, are dropped silently.
  bool handle_packet(ByteView packet);

  HostSessionTcpTunnels& tcp() { return *tcp_; }
  std::shared_ptr<HostSessionTcpTunnels> tcp_ptr() { return tcp_; }
  HostLoopbackTunnels& loopback() { return *loopback_; }

 private:
  std::shared_ptr<HostSessionTcpTunnels> tcp_;
  std::shared_ptr<HostLoopbackTunnels> loopback_;
  HostSessionTcpTunnelsGuard tcp_guard_;
  HostSessionLoopbackTunnelsGuard loopback_guard_;
};

}  // namespace wevi_zivara::tunnel
