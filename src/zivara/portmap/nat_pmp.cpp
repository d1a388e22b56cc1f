#include "zivara/portmap/nat_pmp.hpp"

#include "zivara/portmap/wire.hpp"

namespace wevi_zivara::portmap {

namespace {

std::uint8_t opcode(MapProtocol p) { return p == MapProtocol::Udp ? 1 : 2; }

// One receive; the answer only when it comes from the gateway's address.
std::optional<UdpSocket::Datagram> receive_from(UdpSocket& socket, const Ipv4& gateway) {
  auto d = socket.receive(kNatPmpReceiveBuffer);
  if (!d || !d->from || d->from->ip != gateway) return std::nullopt;
  return d;
}

}  // namespace

std::array<std::uint8_t, 2> nat_pmp_external_ip_request() { return {0, 0}; }

std::array<std::uint8_t, 12> nat_pmp_map_request(MapProtocol proto, std::uint16_t port) {
  std::array<std::uint8_t, 12> r{};
  r[1] = opcode(proto);
  wire::put16(r, 4, port);
  wire::put16(r, 6, port);
  wire::put32(r, 8, kRequestedLeaseSeconds);
  return r;
}

std::optional<Ipv4> parse_nat_pmp_external_ip_response(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || b[0] != 0 || b[1] != 128 || wire::get16(b, 2) != 0) return std::nullopt;
  Ipv4 ip{b[8], b[9], b[10], b[11]};
  if (!is_routable_wan_ipv4(ip)) return std::nullopt;
  return ip;
}

std::optional<std::uint16_t> parse_nat_pmp_map_response(std::span<const std::uint8_t> b, MapProtocol proto,
                                                        std::uint16_t port) {
  if (b.size() < 16 || b[0] != 0 || b[1] != 128 + opcode(proto) || wire::get16(b, 2) != 0) return std::nullopt;
  if (wire::get16(b, 8) != port) return std::nullopt;
  auto mapped = wire::get16(b, 10);
  if (mapped == 0 || wire::get32(b, 12) == 0) return std::nullopt;
  return mapped;
}

std::optional<RouterMapping> try_nat_pmp(UdpSocket& socket, const Endpoint4& gateway, std::uint16_t port) {
  socket.send_to(nat_pmp_external_ip_request(), gateway);
  auto answer = receive_from(socket, gateway.ip);
  if (!answer) return std::nullopt;
  auto external = parse_nat_pmp_external_ip_response(answer->bytes);
  if (!external) return std::nullopt;

  auto map = [&](MapProtocol proto) -> std::optional<std::uint16_t> {
    socket.send_to(nat_pmp_map_request(proto, port), gateway);
    auto d = receive_from(socket, gateway.ip);
    return d ? parse_nat_pmp_map_response(d->bytes, proto, port) : std::nullopt;
  };
  RouterMapping m{*external, map(MapProtocol::Udp), map(MapProtocol::Tcp)};
  if (!m.udp_external_port && !m.tcp_external_port) return std::nullopt;
  return m;
}

}  // namespace wevi_zivara::portmap
