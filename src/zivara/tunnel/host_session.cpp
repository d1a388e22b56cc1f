#include "zivara/tunnel/host_session.hpp"

#include "proto/unicode/utf8.hpp"
#include "proto/wire/opcode.hpp"
#include "proto/wire/tunnel_packet.hpp"

namespace wevi_zivara::tunnel {

namespace wire = wevi_proto::wire;

HostTunnelSession::HostTunnelSession(HostTunnelContext context)
    : tcp_(HostSessionTcpTunnels::create(context)),
      loopback_(HostLoopbackTunnels::create(std::move(context))),
      tcp_guard_(tcp_),
      loopback_guard_(loopback_) {}

bool HostTunnelSession::handle_request(const wevi_proto::WrpRpcRequest& request, std::optional<std::uint64_t> req_id) {
  using R = wevi_proto::WrpRpcRequest;
  if (const auto* r = request.get<R::OpenTcpTunnel>()) {
    tcp_->handle_open(*r, req_id);
  } else if (const auto* r = request.get<R::OpenLoopbackTunnel>()) {
    loopback_->handle_open(*r, req_id);
  } else if (const auto* r = request.get<R::LoopbackTunnelWrite>()) {
    loopback_->handle_write(*r, req_id);
  } else if (const auto* r = request.get<R::CloseLoopbackTunnel>()) {
    loopback_->handle_close(*r, req_id);
  } else {
    return false;
  }
  return true;
}

bool HostTunnelSession::handle_packet(ByteView packet) {
  if (packet.empty()) return false;
  const auto op = static_cast<wire::Opcode>(packet[0]);
  if (op != wire::Opcode::TunnelData && op != wire::Opcode::TunnelAck && op != wire::Opcode::TunnelClose) return false;
  const auto& ctx = tcp_->context();
  if (!ctx.policy->allows_zivara_terminal() ||
      wevi_proto::unicode::trim_white_space(ctx.policy->tcp_tunnel_scope()) == "disabled" ||
      ctx.policy->check_controller_scope(ctx.session.controller, "terminal_exec"))
    return true;
  if (op == wire::Opcode::TunnelData) {
    if (auto d = wire::decode_tunnel_data(packet)) tcp_->handle_inbound_data(d->stream_id, d->data);
  } else if (op == wire::Opcode::TunnelAck) {
    if (auto a = wire::TunnelAckPacket::decode(packet)) tcp_->handle_inbound_ack(a->stream_id, a->credit);
  } else if (auto c = wire::TunnelClosePacket::decode(packet)) {
    tcp_->handle_inbound_close(c->stream_id, c->flags);
  }
  return true;
}

}  // namespace wevi_zivara::tunnel
