#include "zivara/portmap/pcp.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "zivara/portmap/wire.hpp"

namespace wevi_zivara::portmap {

namespace {

std::uint8_t protocol_number(MapProtocol p) { return p == MapProtocol::Udp ? 17 : 6; }

void put_mapped_v4(std::span<std::uint8_t> b, std::size_t at, const Ipv4& ip) {
  std::fill_n(b.begin() + at, 10, 0);
  b[at + 10] = 0xFF;
  b[at + 11] = 0xFF;
  std::copy(ip.begin(), ip.end(), b.begin() + at + 12);
}

std::optional<Ipv4> get_mapped_v4(std::span<const std::uint8_t> b, std::size_t at) {
  if (!std::all_of(b.begin() + at, b.begin() + at + 10, [](std::uint8_t x) { return x == 0; })) return std::nullopt;
  if (b[at + 10] != 0xFF || b[at + 11] != 0xFF) return std::nullopt;
  return Ipv4{b[at + 12], b[at + 13], b[at + 14], b[at + 15]};
}

}  // namespace

PcpNonce fresh_pcp_nonce() {
  PcpNonce n{};
  std::size_t got = 0;
  while (got < n.size()) {
    auto r = ::getrandom(n.data() + got, n.size() - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < n.size()) {
    std::random_device rd;
    for (auto& b : n) b = static_cast<std::uint8_t>(rd());
  }
  return n;
}

std::array<std::uint8_t, 60> pcp_map_request(const Ipv4& client, const PcpNonce& nonce, MapProtocol proto,
                                             std::uint16_t port) {
  std::array<std::uint8_t, 60> r{};
  r[0] = 2;
  r[1] = 1;
  wire::put32(r, 4, kRequestedLeaseSeconds);
  put_mapped_v4(r, 8, client);
  std::copy(nonce.begin(), nonce.end(), r.begin() + 24);
  r[36] = protocol_number(proto);
  wire::put16(r, 40, port);
  wire::put16(r, 42, port);
  put_mapped_v4(r, 44, Ipv4{0, 0, 0, 0});
  return r;
}

std::optional<PcpGrant> parse_pcp_map_response(std::span<const std::uint8_t> b, const PcpNonce& nonce,
                                               MapProtocol proto, std::uint16_t port) {
  if (b.size() < 60 || b[0] != 2 || b[1] != 129 || b[3] != 0) return std::nullopt;
  if (!std::equal(nonce.begin(), nonce.end(), b.begin() + 24) || b[36] != protocol_number(proto)) return std::nullopt;
  if (wire::get16(b, 40) != port) return std::nullopt;
  auto external_port = wire::get16(b, 42);
  auto external = get_mapped_v4(b, 44);
  if (external_port == 0 || !external || !is_routable_wan_ipv4(*external)) return std::nullopt;
  return PcpGrant{external_port, *external};
}

std::optional<RouterMapping> try_pcp(UdpSocket& socket, const Endpoint4& gateway, const Ipv4& local,
                                     std::uint16_t port) {
  auto map = [&](MapProtocol proto) -> std::optional<PcpGrant> {
    auto nonce = fresh_pcp_nonce();
    socket.send_to(pcp_map_request(local, nonce, proto, port), gateway);
    auto d = socket.receive(kNatPmpReceiveBuffer);
    if (!d || !d->from || d->from->ip != gateway.ip) return std::nullopt;
    return parse_pcp_map_response(d->bytes, nonce, proto, port);
  };
  auto udp = map(MapProtocol::Udp);
  auto tcp = map(MapProtocol::Tcp);
  if (!udp && !tcp) return std::nullopt;
  RouterMapping m;
  m.external_ipv4 = udp ? udp->external_ipv4 : tcp->external_ipv4;
  if (udp) m.udp_external_port = udp->external_port;
  if (tcp) m.tcp_external_port = tcp->external_port;
  return m;
}

}  // namespace wevi_zivara::portmap
