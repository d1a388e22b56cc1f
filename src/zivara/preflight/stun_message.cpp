#include "zivara/preflight/stun_message.hpp"

#include <sys/random.h>

#include <algorithm>
#include <random>

namespace wevi_zivara::preflight {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

StunTransactionId new_stun_transaction_id() {
  StunTransactionId id{};
  std::size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n <= 0) {
      // getrandom only fails before the kernel pool is ready or on an
      // interrupt; std::random_device draws from the same source.
      std::random_device rd;
      for (std::size_t i = got; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(rd());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return id;
}

std::array<std::uint8_t, 20> build_stun_binding_request(const StunTransactionId& id) {
  std::array<std::uint8_t, 20> req{0x00, 0x01, 0x00, 0x00};
  std::copy(kStunMagicCookie.begin(), kStunMagicCookie.end(), req.begin() + 4);
  std::copy(id.begin(), id.end(), req.begin() + 8);
  return req;
}

std::optional<asio::ip::udp::endpoint> parse_stun_binding_response(std::span<const std::uint8_t> d,
                                                                   const StunTransactionId& id) {
  const std::size_t n = d.size();
  if (n < 20 || d[0] != 0x01 || d[1] != 0x01) return std::nullopt;
  if (!std::equal(kStunMagicCookie.begin(), kStunMagicCookie.end(), d.begin() + 4)) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
  const std::size_t end = 20 + std::size_t{be16(d, 2)};
  if (n < end) return std::nullopt;

  std::optional<asio::ip::udp::endpoint> mapped;
  std::size_t at = 20;
  while (at + 4 <= end) {
    const std::uint16_t type = be16(d, at);
    const std::size_t len = be16(d, at + 2);
    const std::size_t value = at + 4;
    if (value + len > end) break;
    auto v = d.subspan(value, len);
    if ((type == 0x0020 || type == 0x8020) && len >= 8) {
      const std::uint16_t port = be16(v, 2) ^ 0x2112;
      if (v[1] == 1) {
        asio::ip::address_v4::bytes_type ip;
        for (std::size_t i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ kStunMagicCookie[i];
        return asio::ip::udp::endpoint(asio::ip::address_v4(ip), port);
      }
      if (v[1] == 2 && len >= 20) {
        asio::ip::address_v6::bytes_type ip;
        for (std::size_t i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ (i < 4 ? kStunMagicCookie[i] : id[i - 4]);
        return asio::ip::udp::endpoint(asio::ip::address_v6(ip), port);
      }
    } else if (type == 0x0001 && len >= 8 && v[1] == 1) {
      asio::ip::address_v4::bytes_type ip{v[4], v[5], v[6], v[7]};
      mapped = asio::ip::udp::endpoint(asio::ip::address_v4(ip), be16(v, 2));
    }
    at = value + ((len + 3) & ~std::size_t{3});
  }
  return mapped;
}

bool is_accepted_stun_answer(const asio::ip::udp::endpoint& ep) {
  if (ep.port() == 0) return false;
  const auto a = ep.address();
  if (a.is_v4()) return !a.to_v4().is_unspecified() && a.to_v4().to_bytes()[0] != 127;
  return !a.to_v6().is_unspecified() && !a.to_v6().is_loopback();
}

}  // namespace wevi_zivara::preflight
