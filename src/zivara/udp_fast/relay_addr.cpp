#include "zivara/udp_fast/relay_addr.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"
#include "zivara/ws/addr/endpoint.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::udp_fast {

namespace {

using asio::ip::udp;
using wevi_proto::unicode::trim_white_space;

constexpr std::uint16_t kNoSchemePort = 17690;

// Decimal u16, digits only (leading zeros allowed).
std::optional<std::uint16_t> parse_port_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

udp::endpoint endpoint_of(const ws::IpBytes& ip, std::uint16_t port) {
  if (const auto* v4 = std::get_if<ws::Ipv4Bytes>(&ip)) return {asio::ip::address_v4(*v4), port};
  return {asio::ip::address_v6(std::get<ws::Ipv6Bytes>(ip)), port};
}

std::optional<udp::endpoint> lookup_first(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<udp::endpoint> out;
  for (addrinfo* a = res; a && !out; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      udp::endpoint ep;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      out = ep;
    }
  }
  ::freeaddrinfo(res);
  if (out) out->port(port);
  return out;
}

}  // namespace

std::optional<RelayWsInfo> parse_relay_ws_info(std::string_view url) {
  std::string_view t = trim_white_space(url);
  std::uint16_t default_port = kNoSchemePort;
  if (t.size() >= 6 && t.starts_with("wss://")) {
    t.remove_prefix(6);
    default_port = 443;
  } else if (t.starts_with("ws://")) {
    t.remove_prefix(5);
    default_port = 80;
  }
  auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = t.substr(0, slash);
  std::string_view rest = t.substr(slash + 1);

  RelayWsInfo info;
  info.port = default_port;
  if (auto sa = parse_socket_addr(authority)) {
    info.port = sa->port();
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view p = authority.substr(colon + 1);
    if (p.starts_with('+')) p.remove_prefix(1);
    if (auto n = parse_port_digits(p)) info.port = *n;
  }

  auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  constexpr std::string_view kPrefix = "v1/relay/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  info.session = std::string(trim_white_space(path.substr(kPrefix.size())));
  if (info.session.empty()) return std::nullopt;

  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      if (trim_white_space(piece.substr(0, eq)) == "token") {
        info.token = wevi_proto::url::percent_decode(trim_white_space(piece.substr(eq + 1)));
        break;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return info;
}

std::optional<udp::endpoint> parse_socket_addr(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = ws::parse_ipv6(text.substr(1, close - 1));
    auto port = parse_port_digits(text.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return endpoint_of(*ip, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ws::parse_ipv4(text.substr(0, colon));
  auto port = parse_port_digits(text.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return endpoint_of(*ip, *port);
}

namespace {

// The authority of an endpoint text and its host part, as the resolver reads them.
struct EndpointHost {
  std::string_view authority;
  std::string_view host;
};

EndpointHost endpoint_host(std::string_view endpoint) {
  std::string_view t = trim_white_space(endpoint);
  for (std::string_view scheme : {"ws://", "wss://", "udp://"}) {
    if (t.starts_with(scheme)) {
      t.remove_prefix(scheme.size());
      break;
    }
  }
  t = t.substr(0, t.find('/'));
  std::string_view host;
  if (t.starts_with('[')) {
    auto start = t.find_first_not_of('[');
    std::string_view inner = start == std::string_view::npos ? std::string_view{} : t.substr(start);
    host = inner.substr(0, inner.find(']'));
  } else {
    auto colon = t.rfind(':');
    host = colon == std::string_view::npos ? t : t.substr(0, colon);
  }
  return {t, host};
}

}  // namespace

bool endpoint_needs_lookup(std::string_view endpoint) {
  const auto h = endpoint_host(endpoint);
  return !parse_socket_addr(h.authority) && !ws::parse_ip(h.host) && !h.host.empty();
}

std::optional<udp::endpoint> resolve_udp_endpoint_addr(std::string_view endpoint, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  const auto h = endpoint_host(endpoint);
  if (auto sa = parse_socket_addr(h.authority)) {
    sa->port(port);
    return sa;
  }
  if (auto ip = ws::parse_ip(h.host)) return endpoint_of(*ip, port);
  if (h.host.empty()) return std::nullopt;
  return lookup_first(std::string(h.host), port);
}

}  // namespace wevi_zivara::udp_fast
