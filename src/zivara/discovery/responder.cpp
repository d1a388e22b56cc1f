#include "zivara/discovery/responder.hpp"

#include <array>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "proto/diag/trace.hpp"
#include "zivara/discovery/lan_io.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::discovery {

namespace {

using asio::ip::udp;
constexpr std::size_t kReceiveBuffer = 1024;

std::optional<udp::socket> bind_listener_at(asio::any_io_executor ex, std::uint16_t port) {
  udp::socket s(ex);
  std::error_code ec;
  rt::open_cloexec(s, udp::v4(), ec);
  if (ec) return std::nullopt;
  s.set_option(asio::socket_base::reuse_address(true), ec);
  int one = 1;
  (void)::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  s.set_option(asio::socket_base::broadcast(true), ec);
  s.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) return std::nullopt;
  return s;
}

// The port, else port + 1.
std::optional<udp::socket> bind_reusable_listener(asio::any_io_executor ex, std::uint16_t port) {
  for (std::uint16_t p : lan_probe_ports(port)) {
    if (auto s = bind_listener_at(ex, p)) return s;
  }
  return std::nullopt;
}

// Ends when the signal turns true or its sender is gone. (g++ 12 builds
// broken frames for a co_await inside a condition: keep it a statement.)
asio::awaitable<void> until_stopped(rt::WatchReceiver<bool> stop) {
  for (;;) {
    const bool stopped = stop.borrow();
    if (stopped) co_return;
    const bool alive = co_await stop.changed();
    if (!alive) co_return;
  }
}

asio::awaitable<void> send_beacon(udp::socket& s, const BeaconBuilder& builder, const udp::endpoint& to) {
  std::optional<std::string> text;
  try {
    text = serialize_beacon(builder());
  } catch (...) {
    co_return;
  }
  if (!text) co_return;
  co_await s.async_send_to(asio::buffer(*text), to, asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> serve(udp::socket& s, std::uint16_t port, const BeaconBuilder& builder,
                            const ResponderOptions& options) {
  std::array<std::uint8_t, kReceiveBuffer> buf;
  udp::endpoint from;
  const udp::endpoint broadcast(options.broadcast, port);
  for (;;) {
    auto got = co_await rt::with_timeout(receive_datagram(s, buf, from), options.quiet_interval);
    if (!got) {
      co_await send_beacon(s, builder, broadcast);
      continue;
    }
    if (got->ec) {
      if (got->ec == asio::error::operation_aborted || got->ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    std::span<const std::uint8_t> d(buf.data(), got->n);
    if (is_lan_probe(d) && lan_sender_allowed(from.address())) co_await send_beacon(s, builder, from);
  }
}

}  // namespace

bool lan_sender_allowed(const asio::ip::address& sender) {
  if (sender.is_v4()) return ws::is_private_lan_ipv4(sender.to_v4().to_bytes());
  const auto v6 = sender.to_v6();
  if (v6.is_v4_mapped()) return ws::is_private_lan_ipv4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  const auto b = v6.to_bytes();
  const bool unique_local = (b[0] & 0xFE) == 0xFC;                // fc00::/7
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;  // fe80::/10
  return v6.is_loopback() || unique_local || link_local;
}

asio::awaitable<ResponderEnd> run_lan_discovery_responder(std::uint16_t port, rt::WatchReceiver<bool> stop,
                                                          BeaconBuilder builder, ResponderOptions options) {
  using namespace wevi_zivara::rt::race_operators;
  auto socket = bind_reusable_listener(co_await asio::this_coro::executor, port);
  if (!socket) {
    // A debug event: the diagnostic log keeps no debug lines, a trace
    // subscriber that wants them sees it.
    const std::string text = fmt::format("LAN discovery responder could not bind 0.0.0.0:{}", port);
    wevi_proto::diag::trace_event(wevi_proto::diag::TraceLevel::Debug, "wevi_zivara::discovery", {{"message", text}});
    co_return ResponderEnd::BindFailed;
  }
  // The stop watcher runs beside the loop; when it ends the loop is
  // cancelled and the socket closes with this frame.
  auto watcher = until_stopped(std::move(stop));
  auto loop = serve(*socket, port, builder, options);
  co_await (std::move(watcher) || std::move(loop));
  co_return ResponderEnd::Stopped;
}

void spawn_lan_discovery_responder(std::uint16_t port, rt::WatchReceiver<bool> stop, BeaconBuilder builder,
                                   ResponderOptions options) {
  auto run = [](std::uint16_t port, rt::WatchReceiver<bool> stop, BeaconBuilder builder,
                ResponderOptions options) -> asio::awaitable<void> {
    // Its own statement: g++ 12 destroys by-value arguments of a call inside
    // a co_await expression twice.
    auto responder = run_lan_discovery_responder(port, std::move(stop), std::move(builder), options);
    (void)co_await std::move(responder);
  };
  spawn_detached("wevi-wrp-discovery", run(port, std::move(stop), std::move(builder), options));
}

void LanDiscoveryResponderSlot::start(std::uint16_t port, BeaconBuilder builder, ResponderOptions options) {
  std::lock_guard lock(mutex_);
  if (stop_) stop_->send(true);
  auto [tx, rx] = rt::make_watch(false);
  stop_.emplace(std::move(tx));  // the previous sender is dropped here
  spawn_(port, std::move(rx), std::move(builder), options);
}

void LanDiscoveryResponderSlot::stop() {
  std::lock_guard lock(mutex_);
  if (stop_) stop_->send(true);
  stop_.reset();
}

}  // namespace wevi_zivara::discovery
