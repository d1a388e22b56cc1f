#include "zivara/ws/tuned_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/task_set.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/upgrade.hpp"

namespace wevi_zivara::ws {

namespace {

using asio::ip::tcp;
constexpr auto kPhysicalHeadStart = std::chrono::milliseconds(120);

void set_int(int fd, int level, int opt, int value) { (void)::setsockopt(fd, level, opt, &value, sizeof value); }

void set_buffers(int fd) {
  set_int(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes);
  set_int(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes);
}

Ipv4Bytes v4_bytes(const tcp::endpoint& ep) { return ep.address().to_v4().to_bytes(); }

asio::awaitable<rt::IoResult<tcp::socket>> connect_on(tcp::socket s, tcp::endpoint target) {
  if (auto ec = co_await rt::connect_cloexec(s, target)) co_return rt::io_fail(ec);
  co_return std::move(s);
}

// The system's default socket: no options, no bind.
asio::awaitable<rt::IoResult<tcp::socket>> connect_os_default(tcp::endpoint target) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_return co_await connect_on(std::move(s), target);
}

asio::awaitable<rt::IoResult<tcp::socket>> connect_v6(tcp::endpoint target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  std::error_code ec;
  rt::open_cloexec(s, tcp::v6(), ec);
  if (!ec) {
    set_buffers(s.native_handle());
    auto r = co_await connect_on(std::move(s), target);
    if (r) co_return std::move(r);
  }
  co_return co_await connect_os_default(target);
}

struct Raced {
  bool physical;
  rt::IoResult<tcp::socket> result;
};

asio::awaitable<Raced> tagged(bool physical, asio::awaitable<rt::IoResult<tcp::socket>> op) {
  co_return Raced{physical, co_await std::move(op)};
}

asio::awaitable<rt::IoResult<tcp::socket>> connect_v4(tcp::endpoint target, const NetEnv& env) {
  auto ex = co_await asio::this_coro::executor;
  const Ipv4Bytes ip = v4_bytes(target);
  std::optional<BindChoice> bind = env.ifaces.physical_lan_bind(ip);
  if (!bind && is_public_unicast_ipv4(ip)) bind = env.ifaces.physical_egress_if_tun_active();
  if (!bind) co_return co_await connect_v4_fallback_virtual_or_os(target, env);
  auto sock = build_tuned_v4_socket(ex, bind);
  if (!sock) co_return co_await connect_v4_fallback_virtual_or_os(target, env);

  const std::string target_text = fmt::format("{}:{}", target.address().to_string(), target.port());
  rt::TaskSet<Raced> set(ex);
  set.spawn(tagged(true, connect_on(std::move(*sock), target)));
  auto first = co_await rt::with_timeout(set.next(), kPhysicalHeadStart);
  if (first) {
    // The physical connect finished inside its head start.
    if (*first && **first && (**first)->result) co_return std::move((**first)->result);
    std::string why = *first && **first ? (**first)->result.error().message : "task ended abnormally";
    env.diag("WARN", "net.tun_bypass",
             fmt::format("phys_sock connect to {} via {} failed ({}); falling back to OS/VPN", target_text,
                         format_bind_choice(*bind), why));
    co_return co_await connect_v4_fallback_virtual_or_os(target, env);
  }
  // Head start spent: the fallback joins the still running physical connect.
  set.spawn(tagged(false, connect_v4_fallback_virtual_or_os(target, env)));
  std::optional<rt::IoResult<tcp::socket>> last_error;
  while (auto o = co_await set.next()) {
    if (!*o) continue;
    Raced& r = **o;
    if (r.result) {
      if (!r.physical)
        env.diag("WARN", "net.tun_bypass",
                 fmt::format("phys_sock to {} exceeded 120ms headstart; OS/VPN fallback won", target_text));
      co_return std::move(r.result);
    }
    last_error = std::move(r.result);  // the other one's result becomes final
  }
  if (last_error) co_return std::move(*last_error);
  co_return rt::io_fail(rt::IoErrorKind::connection_refused, "TCP connect failed");
}

}  // namespace

void configure_low_latency_tcp(tcp::socket& s) { configure_low_latency_tcp(s.native_handle()); }

void configure_low_latency_tcp(int fd) {
  set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes);
  set_int(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes);
  set_int(fd, IPPROTO_IP, IP_TOS, 0x88);
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0) {
    set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
    set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, 5);
  }
}

void tune_loopback_frame_socket(tcp::socket& s) {
  int fd = s.native_handle();
  set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes);
  set_int(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes);
}

std::optional<tcp::socket> build_tuned_v4_socket(asio::any_io_executor ex, const std::optional<BindChoice>& bind) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::nullopt;
  set_buffers(fd);
  if (bind) {
    std::uint32_t index = htonl(bind->if_index.value_or(0));
    (void)::setsockopt(fd, IPPROTO_IP, kIpUnicastIf, &index, sizeof index);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, bind->addr.data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return std::nullopt;
    }
  }
  tcp::socket s(ex);
  std::error_code ec;
  s.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return s;
}

asio::awaitable<rt::IoResult<tcp::socket>> connect_v4_fallback_virtual_or_os(tcp::endpoint target, NetEnv env) {
  auto ex = co_await asio::this_coro::executor;
  if (auto vbind = env.ifaces.virtual_nic_bind(v4_bytes(target))) {
    if (auto s = build_tuned_v4_socket(ex, vbind)) {
      auto r = co_await connect_on(std::move(*s), target);
      if (r) co_return std::move(r);
    }
  }
  if (auto s = build_tuned_v4_socket(ex, std::nullopt)) {
    auto r = co_await connect_on(std::move(*s), target);
    if (r) co_return std::move(r);
  }
  co_return co_await connect_os_default(target);
}

asio::awaitable<rt::IoResult<tcp::socket>> connect_single_tuned_tcp_addr(tcp::endpoint target, NetEnv env) {
  // No co_await inside ?: (g++ 12 destroys such temporaries twice).
  rt::IoResult<tcp::socket> r = rt::io_fail(rt::IoErrorKind::other, "unreachable");
  if (target.address().is_v6()) {
    r = co_await connect_v6(target);
  } else {
    r = co_await connect_v4(target, env);
  }
  if (r) configure_low_latency_tcp(*r);
  co_return std::move(r);
}

void abort_losing_tcp_stream(tcp::socket&& s) {
  tcp::socket owned(std::move(s));
  if (!owned.is_open()) return;
  linger l{1, 0};
  (void)::setsockopt(owned.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  std::error_code ec;
  owned.close(ec);
}

void abort_losing_ws_reader(BufferedReader&& r) {
  WsStream s = std::move(r).into_stream();
  // Unwrap metered layers; the meter is released as on any drop.
  while (auto* m = s.metered()) {
    WsStream inner = std::move(*m->inner);
    s = std::move(inner);
  }
  if (auto* t = s.tcp()) {
    abort_losing_tcp_stream(std::move(*t));
  } else if (auto* tls = s.tls()) {
    // No closing alert: the TLS state is dropped with the stream.
    abort_losing_tcp_stream(std::move(tls->next_layer()));
  }
}

}  // namespace wevi_zivara::ws
