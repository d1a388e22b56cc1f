#include "zivara/cloud/connect/hole_punch.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/connect/punch_exchange.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::cloud {

namespace {

using asio::ip::udp;

void set_int_option(int fd, int level, int name, int value) {
  // Failures are ignored: each option only helps the mapping.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// A port the system hands out for TCP, advertised beside the UDP mapping;
// nothing listens on it here. 0 when it cannot be had.
std::uint16_t pick_tcp_port(const asio::any_io_executor& ex) {
  std::error_code ec;
  asio::ip::tcp::socket s(ex);
  rt::open_cloexec(s, asio::ip::tcp::v4(), ec);
  if (ec) return 0;
  set_int_option(s.native_handle(), SOL_SOCKET, SO_REUSEADDR, 1);
  set_int_option(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, 1);
  s.non_blocking(true, ec);
  s.bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) return 0;
  const auto local = s.local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::shared_ptr<udp::socket> open_punch_socket(const asio::any_io_executor& ex) {
  std::error_code ec;
  auto s = std::make_shared<udp::socket>(ex);
  rt::open_cloexec(*s, udp::v4(), ec);
  if (ec) return nullptr;
  set_int_option(s->native_handle(), SOL_SOCKET, SO_REUSEADDR, 1);
  set_int_option(s->native_handle(), SOL_SOCKET, SO_REUSEPORT, 1);
  set_int_option(s->native_handle(), IPPROTO_IP, IP_TOS, 0x88);
  s->bind({asio::ip::address_v4::any(), 0}, ec);
  if (ec) return nullptr;
  udp_fast::tune_udp_socket_buffers(*s);
  s->non_blocking(true, ec);
  if (ec) return nullptr;
  return s;
}

std::string addr_text(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_v6().to_string(), port);
  return fmt::format("{}:{}", ip.to_v4().to_string(), port);
}

void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::optional<asio::ip::address> parse_ip_exactly(std::string_view text) {
  std::error_code ec;
  const auto v4 = asio::ip::make_address_v4(std::string(text), ec);
  if (!ec) return asio::ip::address(v4);
  const auto v6 = asio::ip::make_address_v6(std::string(text), ec);
  if (!ec && v6.scope_id() == 0 && text.find('%') == std::string_view::npos) return asio::ip::address(v6);
  return std::nullopt;
}

// Steps 5 to 7: what this controller advertises.
std::vector<std::string> controller_addrs(const std::optional<udp::endpoint>& mapped, std::uint16_t tcp_port,
                                          const HolePunchInputs& in, const PunchEnv& env) {
  std::vector<std::string> out;
  if (mapped) {
    const auto m = addr_text(mapped->address(), mapped->port());
    out.push_back("udp://" + m);
    push_unique(out, m);
    if (tcp_port != 0) push_unique(out, addr_text(mapped->address(), tcp_port));
  }
  if (tcp_port == 0) return out;
  if (in.advertise_ipv6_lan) {
    for (auto& a : ifaces::detect_local_lan_ips(tcp_port, env.os))
      if (a.starts_with("[")) push_unique(out, std::move(a));
  }
  if (const auto seen = env.cloud_seen_address(*in.cloud)) {
    if (const auto ip = parse_ip_exactly(*seen)) push_unique(out, addr_text(*ip, tcp_port));
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 20> build_punch_datagram(std::uint64_t nonce) {
  std::array<std::uint8_t, 20> d{};
  d[0] = 'W';
  d[1] = 'V';
  d[2] = 0x15;
  for (int i = 0; i < 8; ++i) d[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return d;
}

std::optional<udp::endpoint> punch_target(std::string_view a) {
  if (a.size() < 6 || !a.starts_with("udp://")) return std::nullopt;
  const std::string_view rest = a.substr(6);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || rest.starts_with("[")) return std::nullopt;
  std::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  const auto port_text = rest.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long port = std::stoul(std::string(port_text));
  if (port == 0 || port > 65535) return std::nullopt;
  return udp::endpoint(ip, static_cast<std::uint16_t>(port));
}

std::vector<udp::endpoint> punch_targets(const std::vector<std::string>& host_addrs) {
  std::vector<udp::endpoint> out;
  for (const auto& a : host_addrs)
    if (auto to = punch_target(a)) out.push_back(*to);
  return out;
}

asio::awaitable<HolePunchResult> run_hole_punch_step(HolePunchInputs in, PunchEnv env) {
  if (!in.cloud || !in.access_token) co_return HolePunchResult{};
  const std::string token(wevi_proto::unicode::trim_white_space(*in.access_token));
  if (token.empty()) co_return HolePunchResult{};

  // The STUN servers are the active profile's: right after start-up the
  // cloud's profile may still be on its way.
  co_await env.profile_settled(kPunchProfileWait);
  const auto ex = co_await asio::this_coro::executor;
  const std::uint16_t tcp_port = pick_tcp_port(ex);
  auto punch = open_punch_socket(ex);

  const auto budget = std::min<std::chrono::steady_clock::duration>(in.stun_timeout, kPunchStunCap);
  std::optional<udp::endpoint> mapped;
  if (punch) {
    mapped = co_await env.preflight->discover_stun_on_udp_socket(*punch, budget);
  } else {
    mapped = co_await env.preflight->discover_stun_mapped_addr(budget);
  }

  auto mine = controller_addrs(mapped, tcp_port, in, env);
  auto answer = co_await rt::with_timeout(
      request_punch_hole_addrs(*in.cloud, token, in.controller_device_id, in.target_device_id, std::move(mine), env),
      kPunchExchangeTimeout);
  HolePunchResult out;
  if (answer && *answer) out.host_addrs = std::move(**answer);

  if (punch && !out.host_addrs.empty()) {
    const auto datagram = build_punch_datagram(vault::random_u64());
    for (const auto& a : out.host_addrs) {
      const auto to = punch_target(a);
      if (!to) continue;
      std::error_code ec;
      punch->send_to(asio::buffer(datagram), *to, 0, ec);  // a failed send is not retried
      if (!out.stashed_for) {
        out.stashed_for = a;
        if (env.punched)
          env.punched->stash(*to, punch);
        else
          udp_stream::stash_punched_client_socket(*to, punch);
      }
    }
  }
  co_return out;
}

}  // namespace wevi_zivara::cloud
