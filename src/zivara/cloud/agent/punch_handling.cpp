#include "zivara/cloud/agent/punch_handling.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "proto/diag/trace.hpp"
#include "proto/signal/envelope.hpp"
#include "zivara/cloud/agent/punch_limits.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/cloud/agent/signal_handling.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/udp_fast/relay_addr.hpp"

namespace wevi_zivara::cloud {

namespace {

using asio::ip::tcp;

// A socket of the target's family with address reuse, and port reuse when asked.
std::optional<tcp::socket> punch_socket(const asio::any_io_executor& ex, const tcp::endpoint& to, bool reuse_port) {
  tcp::socket s(ex);
  std::error_code ec;
  rt::open_cloexec(s, to.protocol(), ec);
  if (ec) return std::nullopt;
  s.set_option(tcp::socket::reuse_address(true), ec);
  if (reuse_port) {
    const int on = 1;
    (void)::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  return s;
}

asio::awaitable<std::error_code> connect_once(tcp::socket& s, tcp::endpoint to) {
  auto [ec] = co_await s.async_connect(to, rt::kAsTuple);
  co_return ec;
}

// True when a bound socket was there to connect from.
asio::awaitable<bool> punch_from_port(const asio::any_io_executor& ex, const tcp::endpoint& to, std::uint16_t port) {
  auto s = punch_socket(ex, to, true);
  if (!s) co_return false;
  std::error_code ec;
  const auto any = to.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::address(asio::ip::address_v4::any());
  s->bind(tcp::endpoint(any, port), ec);
  if (ec) co_return false;
  (void)co_await rt::with_timeout(connect_once(*s, to), kTcpPunchLimit);
  co_return true;
}

void warn_offer_burst() {
  wevi_proto::diag::trace_event(wevi_proto::diag::TraceLevel::Warn, "wevi_zivara::cloud",
                                {{"message", "rate-limited excessive PunchHoleOffer burst on signaling channel"}});
}

bool qualifies_for_tcp(const tcp::endpoint& ep, const wevi_proto::policy::DynamicNetworkProfile& profile) {
  if (!profile.enable_tcp_simul_open) return false;
  return ep.address().is_v4() || profile.enable_ipv6_direct;
}

}  // namespace

PunchSources PunchSources::production() {
  PunchSources p;
  p.udp_preflight = [] { return preflight::execute_udp_preflight(); };
  p.blocking = &rt::default_blocking_pool();
  p.punch_towards = [](const std::vector<std::string>& c) { udp_fast::active_host_punch_towards(c); };
  p.tcp_punch = [](tcp::endpoint to, std::uint16_t local_port) { return cloud::tcp_punch(to, local_port); };
  return p;
}

asio::awaitable<void> tcp_punch(tcp::endpoint to, std::uint16_t local_port) {
  const auto ex = co_await asio::this_coro::executor;
  if (local_port != 0 && co_await punch_from_port(ex, to, local_port)) co_return;
  auto s = punch_socket(ex, to, false);
  if (!s) co_return;
  (void)co_await rt::with_timeout(connect_once(*s, to), kTcpPunchLimit);
}

asio::awaitable<void> handle_punch_hole_offer(const wevi_proto::cloud::signal::PunchHoleOffer& m, AgentShared& agent,
                                              SessionState& session, const SignalWire& wire,
                                              const asio::any_io_executor& tasks) {
  auto& window = session.host_limits.punch_offers;
  const auto now = agent.clock().now();
  if (!window.has_room(now)) {
    warn_offer_burst();
    co_return;
  }
  window.note(now);
  const auto& env = agent.config.env;
  const auto candidates = sanitize_punch_hole_candidates(m.peer_addrs, is_loopback_cloud_base(agent.config.base));
  const auto profile = env.profiles->active();

  bool udp_ok = false;
  if (profile.enable_udp_hole_punch) {
    // On the blocking pool: a stale cache runs the self-test, and the session must not stall behind it.
    const auto report = co_await rt::run_blocking(*env.punch.blocking, env.punch.udp_preflight);
    udp_ok = report && report->status == preflight::UdpPreflightStatus::Ok;
    if (udp_ok && !candidates.empty()) env.punch.punch_towards(candidates);
  }
  const std::uint16_t wrp_port = agent.config.registration.wrp_port;
  for (const auto& c : candidates) {
    if (c.starts_with("udp://")) continue;
    const auto ep = udp_fast::parse_socket_addr(c);
    if (!ep) continue;
    const tcp::endpoint to(ep->address(), ep->port());
    if (qualifies_for_tcp(to, profile)) asio::co_spawn(tasks, env.punch.tcp_punch(to, wrp_port), asio::detached);
  }
  // A device that does not host punches all the same but has nothing to offer.
  if (wrp_port == 0) co_return;

  std::vector<std::string> host_addrs = env.addrs.portmap_wan();
  if (udp_ok) {
    for (auto& a : co_await env.addrs.mux_wan(kPunchWanBound))
      if (std::find(host_addrs.begin(), host_addrs.end(), a) == host_addrs.end()) host_addrs.push_back(std::move(a));
  }
  using Envelope = wevi_proto::cloud::SignalEnvelope;
  const std::string ready =
      Envelope(Envelope::PunchHoleReady{m.controller_device_id, m.session_id, std::move(host_addrs)}).serialize_json();
  (void)co_await wire.write_text(ready);
}

}  // namespace wevi_zivara::cloud
