#include "zivara/preflight/edge_echo.hpp"

#include <sys/random.h>

#include <algorithm>
#include <random>
#include <span>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/preflight/udp_receive.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/relay_addr.hpp"
#include "zivara/ws/addr/endpoint.hpp"

namespace wevi_zivara::preflight {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxEndpoints = 5;
constexpr std::uint16_t kNoPortDefault = 17690;
constexpr std::uint8_t kEchoRequest = 0x0A;
constexpr std::uint8_t kEchoReply = 0x0B;
constexpr std::size_t kMinReply = 28;
constexpr std::size_t kReplyBuffer = 64;

struct Sent {
  std::string endpoint;
  udp::endpoint addr;
  std::uint64_t nonce;
  Clock::time_point at;
};

// From the system's secure random source, so that nobody but the relay that
// got the request can answer it.
std::uint64_t random_nonce() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  std::random_device rd;  // the same source, when getrandom is interrupted or not ready
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::uint16_t relay_edge_udp_port(std::string_view text) {
  std::string url(ws::trim_unicode_space(text));
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/v1/relay/probe?token=x";
  auto info = udp_fast::parse_relay_ws_info(url);
  return info ? info->port : kNoPortDefault;
}

namespace {

std::uint64_t read_le64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::uint32_t rtt_ms(Clock::time_point sent, Clock::time_point now) {
  if (now < sent) return 1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - sent).count();
  return static_cast<std::uint32_t>(std::clamp<decltype(ms)>(ms, 1, 5000));
}

bool answers(const Sent& rec, std::span<const std::uint8_t> d, const udp::endpoint& from) {
  return from == rec.addr && read_edge_echo_reply_nonce(d) == rec.nonce;
}

}  // namespace

std::optional<std::uint64_t> read_edge_echo_reply_nonce(std::span<const std::uint8_t> d) {
  if (d.size() < kMinReply || d[0] != 'W' || d[1] != 'V' || d[2] != kEchoReply) return std::nullopt;
  return read_le64(d.subspan(4, 8));
}

std::array<std::uint8_t, 36> build_edge_echo_request(std::uint64_t nonce) {
  std::array<std::uint8_t, 36> d{'W', 'V', kEchoRequest, 0x00};
  for (std::size_t i = 0; i < 8; ++i) d[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return d;
}

asio::awaitable<std::vector<EdgeRtt>> probe_multi_edge_udp_and_nat(std::vector<std::string> endpoints, Duration timeout,
                                                                   Preflight& preflight) {
  std::vector<EdgeRtt> result;
  if (endpoints.empty()) co_return result;
  if (preflight.execute_udp_preflight().status != UdpPreflightStatus::Ok) co_return result;

  udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  rt::open_cloexec(socket, udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return result;

  // Literal addresses are taken at once, so the echoes leave before anything else this
  // task started gets the loop; host names are looked up in one job on the blocking pool.
  std::vector<std::string> texts(endpoints.begin(), endpoints.begin() + std::min(endpoints.size(), kMaxEndpoints));
  const auto resolve_all = [texts] {
    std::vector<std::optional<udp::endpoint>> addrs;
    for (const auto& text : texts)
      addrs.push_back(udp_fast::resolve_udp_endpoint_addr(text, relay_edge_udp_port(text)));
    return addrs;
  };
  std::optional<std::vector<std::optional<udp::endpoint>>> addrs;
  if (std::none_of(texts.begin(), texts.end(),
                   [](const std::string& t) { return udp_fast::endpoint_needs_lookup(t); })) {
    addrs = resolve_all();
  } else {
    // Made as its own statement: g++ 12 destroys by-value arguments of a call inside a
    // co_await expression twice.
    auto resolving = rt::run_blocking(rt::lookup_pool(), resolve_all);
    addrs = co_await std::move(resolving);
  }
  if (!addrs) co_return result;

  std::vector<Sent> sent;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& addr = (*addrs)[i];
    if (!addr || addr->address().is_v6()) continue;
    std::uint64_t nonce = random_nonce();
    while (std::any_of(sent.begin(), sent.end(), [nonce](const Sent& r) { return r.nonce == nonce; }))
      nonce = random_nonce();
    const auto request = build_edge_echo_request(nonce);
    const auto at = Clock::now();
    // A datagram of 36 bytes: sent at once, without a wait on the loop.
    socket.send_to(asio::buffer(request), *addr, 0, ec);
    if (ec) continue;
    sent.push_back(Sent{texts[i], *addr, nonce, at});
  }
  if (sent.empty()) co_return result;

  const auto deadline = Clock::now() + timeout;
  std::array<std::uint8_t, kReplyBuffer> buf;
  udp::endpoint from;
  while (result.size() < sent.size()) {
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) break;
    // A reply already queued is read at once; only an empty socket is waited on.
    std::optional<ReceivedDatagram> r;
    std::error_code queued_ec;
    if (socket.available(queued_ec) > 0 && !queued_ec) {
      r.emplace();
      r->n = socket.receive_from(asio::buffer(buf), from, 0, r->ec);
    } else {
      r = co_await rt::with_timeout(receive_datagram(socket, buf, from), left);
    }
    if (!r) break;
    if (r->ec) {
      if (r->ec == asio::error::connection_reset || r->ec == asio::error::connection_refused) continue;
      break;
    }
    const auto now = Clock::now();
    std::span<const std::uint8_t> d(buf.data(), r->n);
    for (const Sent& rec : sent) {
      bool done = std::any_of(result.begin(), result.end(), [&](const EdgeRtt& e) { return e.first == rec.endpoint; });
      if (done || !answers(rec, d, from)) continue;
      result.emplace_back(rec.endpoint, rtt_ms(rec.at, now));
      break;
    }
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const EdgeRtt& a, const EdgeRtt& b) { return a.second < b.second; });
  co_return result;
}

}  // namespace wevi_zivara::preflight
