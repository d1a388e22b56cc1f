#include "zivara/server/listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/portmap/mapper.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/shutdown_handle.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/server/guard.hpp"
#include "zivara/server/limits.hpp"
#include "zivara/server/permits.hpp"
#include "zivara/server/queue.hpp"
#include "zivara/server/session.hpp"
#include "zivara/server/strand.hpp"
#include "zivara/udp_stream/acceptor.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/ip_class.hpp"
#include "zivara/ws/tuned_socket.hpp"
#include "zivara/ws/upgrade.hpp"

namespace wevi_zivara::server {

namespace {

constexpr int kBacklog = 512;

// A listening socket of `family` bound to `sa`; -1 on any failure. Accepted
// connections inherit its low-latency tuning.
int bind_listen(const sockaddr* sa, socklen_t len, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  ws::configure_low_latency_tcp(fd);
  if (ok && family == AF_INET6) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
  if (!ok || ::bind(fd, sa, len) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int bind_endpoint(const asio::ip::tcp::endpoint& ep) {
  return bind_listen(ep.data(), static_cast<socklen_t>(ep.size()), ep.protocol().family());
}

// The platform's ordinary bind of an address text: each resolved address in turn.
std::expected<int, std::string> bind_by_name(std::string_view addr) {
  std::string text(addr);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("invalid socket address"));
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  int last_err = EADDRNOTAVAIL;
  int fd = -1;
  for (auto* p = res; p && fd < 0; p = p->ai_next) {
    fd = bind_listen(p->ai_addr, p->ai_addrlen, p->ai_family);
    if (fd < 0) last_err = errno;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return std::unexpected(vault::system_error_text(last_err));
  return fd;
}

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6().is_loopback();
}

bool lan_flag(const asio::ip::address& a) {
  ws::IpBytes ip;
  if (a.is_v4()) {
    ip = a.to_v4().to_bytes();
  } else {
    ip = a.to_v6().to_bytes();
  }
  return ws::is_private_lan_ip(ip);
}

struct Shared {
  explicit Shared(rt::WatchReceiver<bool> s) : stop(std::move(s)) {}
  HostBackendHandle backend;
  std::shared_ptr<AuthBruteForceGuard> guard;
  std::shared_ptr<PreAuthLimits> limits;
  rt::WatchReceiver<bool> stop;
  const rt::Clock* clock = &rt::system_clock();
  std::chrono::nanoseconds write_stall_limit{};
  udp_fast::MuxEnv udp_env;
  // Bound by the accept service; given to every session.
  std::shared_ptr<udp_fast::HostUdpMux> udp_mux;
  std::shared_ptr<UpgradePermits> permits;
  // Connection tasks still running, and the accept service's wake-up when
  // the last one ends.
  std::atomic<std::size_t> live{0};
  std::shared_ptr<Wake> drained;
};

// Counts a connection task among the live ones until it goes.
struct LiveConnection {
  std::shared_ptr<Shared> shared;
  explicit LiveConnection(std::shared_ptr<Shared> s) : shared(std::move(s)) { ++shared->live; }
  LiveConnection(LiveConnection&&) = default;
  ~LiveConnection() {
    if (shared && --shared->live == 0 && shared->drained) shared->drained->notify();
  }
};

using Permit = std::unique_ptr<UpgradePermits::Permit>;

// What a connection holds while it upgrades and waits for authentication.
struct Admission {
  Permit permit;
  // TCP only: what ends the connection when it gives way, until its upgrade is over.
  std::shared_ptr<rt::ShutdownHandle> yielding;
  LimitSlot upgrade_slot;
  LimitSlot pre_auth_slot;
};

// The permit with a per-address upgrade place and a pre-authentication place;
// none (the connection is closed without a reply) when one is missing.
std::optional<Admission> admit(Permit permit, const std::string& source, const std::string& address,
                               const std::shared_ptr<Shared>& shared) {
  Admission a;
  a.permit = std::move(permit);
  a.upgrade_slot = shared->limits->take_upgrade(address);
  if (!a.upgrade_slot) return std::nullopt;
  a.pre_auth_slot = shared->limits->take_pre_auth(source, address);
  if (!a.pre_auth_slot) return std::nullopt;
  return a;
}

// The upgrade within `limit`, then the session loop. TCP connections and
// reliable UDP streams alike.
asio::awaitable<void> upgrade_and_serve(asio::awaitable<rt::IoResult<ws::WsStream>> upgrade,
                                        asio::ip::tcp::endpoint peer, std::optional<asio::ip::udp::endpoint> udp_peer,
                                        std::shared_ptr<Shared> shared, Admission admission,
                                        std::chrono::steady_clock::duration limit) {
  auto upgraded = co_await rt::with_timeout(std::move(upgrade), limit);
  if (admission.yielding) admission.yielding->release();
  admission.permit.reset();
  admission.upgrade_slot.reset();
  if (!upgraded || !*upgraded) co_return;
  SessionInputs in;
  in.backend = shared->backend;
  in.guard = shared->guard;
  in.limits = shared->limits;
  in.clock = shared->clock;
  in.write_stall_limit = shared->write_stall_limit;
  in.peer = peer;
  in.link_lan = lan_flag(peer.address());
  in.stop_signal = shared->stop;
  in.pre_auth_slot = std::move(admission.pre_auth_slot);
  in.udp_mux = shared->udp_mux;
  in.udp_peer = udp_peer;
  co_await serve_wrp_ws_stream(std::move(**upgraded), std::move(in));
}

// The socket is tuned already: it inherits the listening socket's options.
asio::awaitable<rt::IoResult<ws::WsStream>> upgrade_tcp(asio::ip::tcp::socket socket) {
  auto upgrade = ws::accept_ws_upgrade_stream(ws::WsStream(std::move(socket)));
  auto r = co_await std::move(upgrade);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->stream);
}

asio::awaitable<rt::IoResult<ws::WsStream>> upgrade_udp_stream(std::shared_ptr<udp_stream::UdpReliableStream> s) {
  // Made before it is awaited: g++ 12 destroys the temporaries of a call inside a co_await twice.
  auto upgrade = ws::accept_ws_upgrade_stream(ws::WsStream(ws::WsStream::Udp(std::move(s))));
  auto r = co_await std::move(upgrade);
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->stream);
}

// True once bytes are there to read; false when the peer closed or reset the
// connection first (as a race does with the connections it does not keep).
asio::awaitable<bool> first_bytes(asio::ip::tcp::socket& socket) {
  auto [ec] =
      co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  std::uint8_t b = 0;
  co_return ::recv(socket.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A controller's connect race opens several connections from one address,
// sends its upgrade on the fastest only and resets the others. A TCP
// connection therefore takes its per-source places once its first bytes are
// there: the silent ones of a race never take the places of the one that
// speaks. Waiting for them counts against the upgrade's 3 s. Until the
// upgrade is over its permit may be given up to another address (the socket
// is shut down).
asio::awaitable<void> handle_wrp_connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                            std::string source, std::string address, std::shared_ptr<Shared> shared,
                                            Permit permit, std::shared_ptr<rt::ShutdownHandle> yielding,
                                            [[maybe_unused]] LiveConnection live) {
  const auto began = std::chrono::steady_clock::now();
  auto wait = first_bytes(socket);
  auto spoke = co_await rt::with_timeout(std::move(wait), kUpgradeLimit);
  if (!spoke || !*spoke || !permit->held()) co_return;
  auto admission = admit(std::move(permit), source, address, shared);
  if (!admission) co_return;
  // Its place among the unauthenticated ones may go to a newcomer during the upgrade too.
  admission->pre_auth_slot.may_give_way([weak = std::weak_ptr(yielding)] {
    if (auto y = weak.lock()) y->shutdown();
  });
  admission->yielding = std::move(yielding);
  const auto left = kUpgradeLimit - (std::chrono::steady_clock::now() - began);
  // Made before it is awaited: g++ 12 destroys by-value arguments of a call inside a co_await twice.
  auto serve = upgrade_and_serve(upgrade_tcp(std::move(socket)), peer, std::nullopt, std::move(shared),
                                 std::move(*admission), left);
  co_await std::move(serve);
}

asio::awaitable<void> handle_wrp_udp_stream_connection(udp_stream::AcceptedStream accepted,
                                                       std::shared_ptr<Shared> shared, Admission admission,
                                                       [[maybe_unused]] LiveConnection live) {
  const asio::ip::tcp::endpoint peer(accepted.peer.address(), accepted.peer.port());
  auto serve = upgrade_and_serve(upgrade_udp_stream(std::move(accepted.stream)), peer, accepted.peer, std::move(shared),
                                 std::move(admission), kUpgradeLimit);
  co_await std::move(serve);
}

void on_accepted(asio::ip::tcp::socket socket, const std::shared_ptr<Shared>& shared) {
  std::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  auto source = bucket_key(peer.address(), std::nullopt);
  auto address = admission_address_key(peer.address());
  // An address whose connections gave their places up lately waits its penalty out.
  if (shared->limits->penalized(address)) return;
  auto yielding = std::make_shared<rt::ShutdownHandle>(socket.native_handle());
  // Giving way earns the address a penalty: a flood of a few addresses cannot churn.
  auto give_way = [weak = std::weak_ptr(yielding), limits = shared->limits, address] {
    auto y = weak.lock();
    if (!y) return;
    limits->penalize(address);
    y->shutdown();
  };
  // Shared by network and then by address: a flood from one machine gives way to its neighbours too.
  auto permit = shared->permits->take(source, address, std::move(give_way));
  if (!permit) return;
  auto strand = make_session_strand(socket.get_executor());
  asio::co_spawn(strand,
                 handle_wrp_connection(std::move(socket), peer, std::move(source), std::move(address), shared,
                                       std::move(permit), std::move(yielding), LiveConnection(shared)),
                 asio::detached);
}

// A reliable UDP stream from the multiplexer's acceptor: the controller's
// fast path shares its socket, so its UDP address is known from the start.
void on_accepted_stream(udp_stream::AcceptedStream accepted, const asio::any_io_executor& ex,
                        const std::shared_ptr<Shared>& shared) {
  // It has spoken already: its permit is never given up.
  const auto source = bucket_key(accepted.peer.address(), std::nullopt);
  const auto address = admission_address_key(accepted.peer.address());
  if (shared->limits->penalized(address)) return;
  auto permit = shared->permits->take(source, address, {});
  if (!permit) return;
  auto admission = admit(std::move(permit), source, address, shared);
  if (!admission) return;
  auto strand = make_session_strand(ex);
  asio::co_spawn(
      strand,
      handle_wrp_udp_stream_connection(std::move(accepted), shared, std::move(*admission), LiveConnection(shared)),
      asio::detached);
}

// Ends once the acceptor is gone (the listener stopped).
asio::awaitable<void> stream_accept_loop(udp_stream::AcceptReceiver streams, std::shared_ptr<Shared> shared) {
  const auto ex = co_await asio::this_coro::executor;
  while (auto s = co_await streams.pop()) on_accepted_stream(std::move(*s), ex, shared);
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<Shared> shared) {
  // Accepted sockets take the plain executor, not the loop's strand: their
  // operations then track work on it without copying a strand.
  const auto plain = plain_executor(acceptor->get_executor());
  while (acceptor->is_open()) {
    auto [ec, socket] = co_await rt::accept_cloexec(*acceptor, plain);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) continue;
    on_accepted(std::move(socket), shared);
  }
}

// The multiplexer on the listener's address and port, with the reliable
// stream acceptor on it; none when UDP cannot be bound or the acceptor not
// made. The multiplexer only looks the acceptor up: it lives as long as the
// caller keeps it.
struct UdpSide {
  std::shared_ptr<udp_fast::HostUdpMux> mux;
  std::shared_ptr<udp_stream::HostUdpStreamAcceptor> acceptor;
  std::optional<udp_stream::AcceptReceiver> streams;
};
UdpSide bind_udp_side(const asio::any_io_executor& ex, const asio::ip::address& ip, std::uint16_t port,
                      const Shared& shared) {
  UdpSide side;
  auto made = udp_stream::HostUdpStreamAcceptor::create(ex, shared.udp_env.clock);
  if (!made) return side;
  auto env = shared.udp_env;
  env.stream_datagram = [weak = std::weak_ptr(made->first)](udp_fast::ByteView d, const asio::ip::udp::endpoint& from,
                                                            const std::shared_ptr<asio::ip::udp::socket>& socket) {
    if (auto a = weak.lock()) a->handle_datagram(d, from, socket);
  };
  side.mux = udp_fast::HostUdpMux::bind_matching_with_streams(ex, ip, port, std::move(env));
  if (!side.mux) return side;
  side.acceptor = std::move(made->first);
  side.streams.emplace(std::move(made->second));
  return side;
}

asio::awaitable<void> accept_service(int main_fd, int v6_fd, asio::ip::address bound_ip, std::uint16_t port,
                                     std::shared_ptr<Shared> shared) {
  const auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  shared->drained = std::make_shared<Wake>(strand);
  auto adopt = [&](int fd) -> std::shared_ptr<asio::ip::tcp::acceptor> {
    if (fd < 0) return nullptr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    auto proto = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    auto a = std::make_shared<asio::ip::tcp::acceptor>(strand);
    std::error_code ec;
    a->assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return nullptr;
    }
    return a;
  };
  auto main = adopt(main_fd);
  if (!main) {
    if (v6_fd >= 0) ::close(v6_fd);
    co_return;
  }
  auto v6 = adopt(v6_fd);
  auto udp = bind_udp_side(strand, bound_ip, port, *shared);
  shared->udp_mux = udp.mux;
  asio::co_spawn(strand, accept_loop(main, shared), asio::detached);
  if (v6) asio::co_spawn(strand, accept_loop(v6, shared), asio::detached);
  if (udp.streams) asio::co_spawn(strand, stream_accept_loop(std::move(*udp.streams), shared), asio::detached);
  // A stop value of true, or a stop state whose sender is gone, ends the loop.
  auto stop = shared->stop;
  while (!stop.borrow()) {
    if (!co_await stop.changed()) break;
  }
  co_await asio::post(strand, asio::use_awaitable);
  std::error_code ec;
  main->close(ec);
  if (v6) v6->close(ec);
  // The acceptor's end ends the stream loop; the multiplexer's stop closes
  // its sockets, so running sessions fall back to their WebSocket. (Sessions
  // still in their upgrade read `shared->udp_mux`: it stays, stopped.)
  udp.acceptor.reset();
  if (udp.mux) udp.mux->stop();
  // Running sessions end when they see the stop value themselves; the
  // service stays until then, so a runtime of its own is not shut down
  // under them.
  asio::steady_timer timer(strand);
  while (shared->live.load() > 0) {
    timer.expires_after(std::chrono::milliseconds(100));
    using namespace wevi_zivara::rt::race_operators;
    co_await (shared->drained->wait() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace

std::expected<std::uint16_t, std::string> spawn_wrp_host_server(std::string_view addr, HostBackendHandle backend,
                                                                rt::WatchReceiver<bool> stop_signal,
                                                                ListenerOptions options) {
  int fd = -1;
  {
    std::error_code ec;
    std::string text(addr);
    // An IP socket address: "a.b.c.d:port" or "[v6]:port".
    auto colon = text.rfind(':');
    if (colon != std::string::npos) {
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      auto ip = asio::ip::make_address(host, ec);
      char* end = nullptr;
      const auto port_text = text.substr(colon + 1);
      const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
      if (!ec && !port_text.empty() && *end == '\0' && port <= 65535)
        fd = bind_endpoint(asio::ip::tcp::endpoint(ip, static_cast<std::uint16_t>(port)));
    }
  }
  if (fd < 0) {
    auto r = bind_by_name(addr);
    if (!r) return std::unexpected("failed to bind WRP server on " + std::string(addr) + ": " + r.error());
    fd = *r;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("local_addr error: " + vault::system_error_text(err));
  }
  if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("set_nonblocking error: " + vault::system_error_text(err));
  }
  asio::ip::tcp::endpoint bound;
  std::memcpy(bound.data(), &ss, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
  bound.resize(len);
  const std::uint16_t port = bound.port();

  int v6_fd = -1;
  if (bound.address().is_v4() && bound.address().to_v4().is_unspecified()) {
    v6_fd = bind_endpoint(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port));
    if (v6_fd >= 0) {
      if (int fl = ::fcntl(v6_fd, F_GETFL); fl < 0 || ::fcntl(v6_fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        ::close(v6_fd);
        v6_fd = -1;
      }
    }
  }

  auto shared = std::make_shared<Shared>(stop_signal);
  shared->backend = backend;
  shared->guard = AuthBruteForceGuard::for_backend(*backend);
  shared->limits = PreAuthLimits::for_host_id(backend->host_identity().host_id);
  shared->permits = std::make_shared<UpgradePermits>(
      kUpgradePermits, [limits = std::weak_ptr(shared->limits)](std::string_view address) {
        const auto l = limits.lock();
        return l ? l->gave_way_last(address) : std::chrono::steady_clock::time_point{};
      });
  shared->clock = options.clock;
  shared->write_stall_limit = options.write_stall_limit;
  shared->udp_env = options.udp_env.value_or(udp_fast::MuxEnv::process());
  if (!is_loopback(bound.address()) && port != 0) {
    if (options.port_mapper) {
      options.port_mapper(port, stop_signal);
    } else {
      portmap::spawn_router_port_mapper(port, stop_signal);
    }
  }
  spawn_detached("wevi-wrp-server", accept_service(fd, v6_fd, bound.address(), port, std::move(shared)));
  return port;
}

}  // namespace wevi_zivara::server
