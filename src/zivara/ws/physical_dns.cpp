#include "zivara/ws/physical_dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/addr/endpoint.hpp"
#include "zivara/ws/tuned_socket.hpp"

namespace wevi_zivara::ws {

namespace {

using wevi_proto::unicode::trim_white_space;

constexpr std::size_t kMaxNameLabels = 16;
constexpr std::size_t kMaxAnswers = 8;

std::string_view normalise(std::string_view host) {
  host = trim_white_space(host);
  while (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

// Skips a (possibly compressed) name at `pos`; false when it cannot.
bool skip_name(std::span<const std::uint8_t> m, std::size_t& pos) {
  for (std::size_t labels = 0;; ++labels) {
    if (labels > kMaxNameLabels || pos >= m.size()) return false;
    std::uint8_t len = m[pos];
    if (len == 0) {
      pos += 1;
      return true;
    }
    if (len >= 0xC0) {
      if (pos + 2 > m.size()) return false;
      pos += 2;
      return true;
    }
    pos += 1 + len;
  }
}

std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> receive_one(asio::ip::udp::socket& s,
                                                                     std::array<std::uint8_t, 512>& buf,
                                                                     asio::ip::udp::endpoint& from) {
  auto [e, n] =
      co_await s.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::pair{e, n};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host, std::uint16_t id) {
  host = normalise(host);
  if (host.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  if (host.size() <= 15 && parse_ipv4(host)) return std::nullopt;
  std::vector<std::uint8_t> q = {
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return std::nullopt;
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

Endpoints parse_dns_a_reply(std::span<const std::uint8_t> m, std::uint16_t id, std::uint16_t port) {
  Endpoints out;
  if (m.size() < 12 || be16(m, 0) != id) return out;
  std::size_t questions = be16(m, 4), answers = std::min<std::size_t>(be16(m, 6), kMaxAnswers);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skip_name(m, pos) || pos + 4 > m.size()) return {};
    pos += 4;
  }
  for (std::size_t i = 0; i < answers; ++i) {
    if (!skip_name(m, pos) || pos + 10 > m.size()) break;
    std::uint16_t type = be16(m, pos), cls = be16(m, pos + 2), rdlen = be16(m, pos + 8);
    pos += 10;
    if (pos + rdlen > m.size()) break;
    if (type == 1 && cls == 1 && rdlen == 4) {
      Ipv4Bytes a{m[pos], m[pos + 1], m[pos + 2], m[pos + 3]};
      asio::ip::tcp::endpoint ep(asio::ip::address_v4(a), port);
      if (is_public_unicast_ipv4(a) && std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
    }
    pos += rdlen;
  }
  return out;
}

asio::awaitable<Endpoints> resolve_real_ipv4_via_physical_dns(std::string host, std::uint16_t port, BindChoice bind,
                                                              std::chrono::steady_clock::duration limit) {
  std::uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) co_return Endpoints{};
  auto query = build_dns_a_query(host, id);
  if (!query) co_return Endpoints{};

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) co_return Endpoints{};
  std::uint32_t index = htonl(bind.if_index.value_or(0));
  (void)::setsockopt(fd, IPPROTO_IP, kIpUnicastIf, &index, sizeof index);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, bind.addr.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    co_return Endpoints{};
  }
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  std::error_code ec;
  sock.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Endpoints{};
  }
  sock.non_blocking(true, ec);
  for (const auto& r : kPhysicalDnsResolvers)
    sock.send_to(asio::buffer(*query), asio::ip::udp::endpoint(asio::ip::address_v4(r), 53), 0, ec);

  std::array<std::uint8_t, 512> reply;
  asio::ip::udp::endpoint from;
  auto got = co_await rt::with_timeout(receive_one(sock, reply, from), limit);
  if (!got || got->first) co_return Endpoints{};
  bool from_resolver = from.port() == 53 && from.address().is_v4() &&
                       std::any_of(std::begin(kPhysicalDnsResolvers), std::end(kPhysicalDnsResolvers),
                                   [&](const Ipv4Bytes& r) { return from.address().to_v4().to_bytes() == r; });
  if (!from_resolver) co_return Endpoints{};
  co_return parse_dns_a_reply(std::span(reply.data(), got->second), id, port);
}

}  // namespace wevi_zivara::ws
