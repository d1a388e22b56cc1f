#include "zivara/tunnel/host_tcp.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/event/message.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/resolve.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/tunnel/error_code.hpp"
#include "zivara/tunnel/target_rules.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::tunnel {

using asio::ip::tcp;
using namespace std::chrono_literals;

// One registered stream. The socket is used only by the bridge task, on its
// strand; the handlers touch the atomics and the queue.
struct HostTunnelStream {
  HostTunnelStream(std::uint32_t id, tcp::socket s, std::shared_ptr<TaskHandle> t)
      : stream_id(id), socket(std::move(s)), task(std::move(t)), wake(task->strand()), inbound(task->strand()) {}
  std::uint32_t stream_id;
  tcp::socket socket;
  std::shared_ptr<TaskHandle> task;
  std::atomic<std::uint32_t> credit{kInitialCredit};
  std::atomic<std::uint64_t> inbound_pending{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> peer_closed{false};
  std::atomic<bool> close_sent{false};
  Notify wake;
  InboundQueue inbound;

  // Stops both halves from outside the bridge.
  void abort() {
    closed.store(true);
    wake.notify();
    inbound.push(Inbound{Inbound::abort, {}});
    task->abort();
  }
};

namespace {

class SystemDialer final : public HostDialer {
 public:
  asio::awaitable<rt::IoResult<std::vector<tcp::endpoint>>> resolve(std::string name, std::uint16_t port) override {
    // An unbounded lookup here; the caller applies its own limit.
    co_return co_await rt::resolve_host_port(fmt::format("{}:{}", name, port), std::chrono::hours(1));
  }
  asio::awaitable<rt::IoResult<tcp::socket>> connect(tcp::endpoint endpoint) override {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto ec = co_await rt::connect_cloexec(s, endpoint)) co_return rt::io_fail(ec);
    co_return std::move(s);
  }
};

}  // namespace

std::shared_ptr<HostDialer> system_dialer() {
  static const auto dialer = std::make_shared<SystemDialer>();
  return dialer;
}

std::string socket_addr_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

void HostDialSlotReservation::release() {
  if (auto t = std::move(table_)) t->pending_dials_.fetch_sub(1);
}

HostSessionTcpTunnels::HostSessionTcpTunnels(HostTunnelContext context) : context_(std::move(context)) {}

std::shared_ptr<HostSessionTcpTunnels> HostSessionTcpTunnels::create(HostTunnelContext context) {
  return std::shared_ptr<HostSessionTcpTunnels>(new HostSessionTcpTunnels(std::move(context)));
}

std::size_t HostSessionTcpTunnels::stream_count() const {
  return streams_.read([](const auto& m) { return m.size(); }).value_or(0);
}

std::optional<StreamWindow> HostSessionTcpTunnels::stream_window(std::uint32_t id) const {
  return stream_window_of(streams_, id);
}

std::size_t HostSessionTcpTunnels::dial_task_count() const {
  return dial_tasks_.read([](const auto& m) { return m.size(); }).value_or(0);
}

std::expected<HostDialSlotReservation, TunnelRefusal> HostSessionTcpTunnels::try_reserve_dial(std::uint32_t id) {
  if (closing_.load()) return std::unexpected(TunnelRefusal{"SESSION_LOST", "WRP session is closing"});
  const auto registered = streams_.read([&](const auto& m) { return std::make_pair(m.contains(id), m.size()); });
  if (!registered) return std::unexpected(TunnelRefusal{"INTERNAL_ERROR", "tunnel table lock poisoned"});
  if (registered->first)
    return std::unexpected(
        TunnelRefusal{"INVALID_ARGUMENT", fmt::format("INVALID_ARGUMENT: tunnel stream_id {} is already active", id)});
  const std::uint64_t before = pending_dials_.fetch_add(1);
  if (before + registered->second >= kMaxStreams) {
    pending_dials_.fetch_sub(1);
    return std::unexpected(TunnelRefusal{
        "SESSION_LIMIT", fmt::format("SESSION_LIMIT: maximum {} concurrent TCP tunnel streams reached", kMaxStreams)});
  }
  return HostDialSlotReservation(shared_from_this());
}

// Friend access for the free coroutines below.
struct HostTunnelAccess {
  static auto& streams(HostSessionTcpTunnels& t) { return t.streams_; }
  static auto& dial_tasks(HostSessionTcpTunnels& t) { return t.dial_tasks_; }
  static bool closing(HostSessionTcpTunnels& t) { return t.closing_.load(); }
};

namespace {

// Removes the stream's entry when the bridge ends, unless another stream has
// taken the id since.
void remove_entry(HostSessionTcpTunnels& t, const std::shared_ptr<HostTunnelStream>& s) {
  (void)HostTunnelAccess::streams(t).with([&](auto& m) {
    auto it = m.find(s->stream_id);
    if (it != m.end() && it->second == s) m.erase(it);
  });
}

asio::awaitable<void> host_tcp_to_controller(std::shared_ptr<HostTunnelStream> s, std::shared_ptr<HostSink> sink) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    if (s->closed.load()) co_return;
    const std::uint32_t credit = s->credit.load();
    if (credit == 0) {
      co_await s->wake.wait();
      continue;
    }
    const std::size_t want = std::min<std::size_t>(credit, kReadChunk);
    auto [ec, n] = co_await s->socket.async_read_some(asio::buffer(buf.data(), want), rt::kAsTuple);
    if (n > 0) {
      s->credit.fetch_sub(static_cast<std::uint32_t>(n));
      if (!sink->send_packet(tunnel_data_packet(s->stream_id, buf.data(), n))) {
        s->closed.store(true);
        co_return;
      }
      continue;
    }
    if (s->closed.load()) co_return;
    if (ec == asio::error::eof) {
      if (!s->peer_closed.load()) sink->send_packet(tunnel_close_packet(s->stream_id, 1));
      co_return;
    }
    s->closed.store(true);
    if (!s->peer_closed.load() && !s->close_sent.exchange(true))
      sink->send_packet(tunnel_close_packet(s->stream_id, 2));
    // Nothing comes back after close 2: the writing half ends too.
    s->inbound.push(Inbound{Inbound::abort, {}});
    asio::error_code ignored;
    s->socket.cancel(ignored);  // ends a pending write of the other half
    co_return;
  }
}

asio::awaitable<void> host_controller_to_tcp(std::shared_ptr<HostTunnelStream> s, std::shared_ptr<HostSink> sink) {
  InboundBatch batch;
  const auto fail = [&] {
    s->closed.store(true);
    s->wake.notify();
    asio::error_code ignored;
    s->socket.cancel(ignored);  // ends a pending read of the other half
    if (!s->peer_closed.load() && !s->close_sent.exchange(true))
      sink->send_packet(tunnel_close_packet(s->stream_id, 2));
  };
  for (;;) {
    auto first = co_await s->inbound.pop();
    if (!first) co_return;
    std::optional<Inbound> aside;
    if (first->kind != Inbound::data) {
      aside = std::move(first);
    } else {
      aside = batch.gather(std::move(*first), s->inbound);
      auto [ec, written] = co_await asio::async_write(s->socket, batch.buffers(), rt::kAsTuple);
      sub_saturating(s->inbound_pending, batch.accounted());
      if (ec) {
        if (!s->closed.load()) fail();
        co_return;
      }
      const std::size_t size = batch.size();
      if (size != 0 && !sink->send_packet(tunnel_ack_packet(s->stream_id, static_cast<std::uint32_t>(size)))) {
        s->closed.store(true);
        s->wake.notify();
        asio::error_code ignored;
        s->socket.cancel(ignored);
        co_return;
      }
    }
    if (aside) {
      asio::error_code ignored;
      if (aside->kind == Inbound::half_close) {
        s->socket.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        s->closed.store(true);
        s->wake.notify();
        s->socket.cancel(ignored);
      }
      co_return;
    }
  }
}

asio::awaitable<void> host_bridge(std::shared_ptr<HostSessionTcpTunnels> t, std::shared_ptr<HostTunnelStream> s) {
  struct Remove {
    HostSessionTcpTunnels& t;
    std::shared_ptr<HostTunnelStream> s;
    ~Remove() {
      remove_entry(t, s);
      s->inbound.close();
    }
  } remove{*t, s};
  using namespace wevi_zivara::rt::race_operators;
  auto sink = t->context().sink;
  co_await (host_tcp_to_controller(s, sink) && host_controller_to_tcp(s, sink));
  asio::error_code ignored;
  s->socket.close(ignored);
}

void register_and_bridge(std::shared_ptr<HostSessionTcpTunnels> t, HostDialSlotReservation reservation,
                         std::uint32_t id, tcp::socket socket, const tcp::endpoint& peer,
                         std::optional<std::uint64_t> req_id) {
  auto& sink = *t->context().sink;
  auto task = std::make_shared<TaskHandle>(t->context().executor);
  auto stream = std::make_shared<HostTunnelStream>(id, std::move(socket), task);
  const auto inserted = HostTunnelAccess::streams(*t).with([&](auto& m) {
    reservation.release();
    if (HostTunnelAccess::closing(*t) || m.contains(id) || m.size() >= kMaxStreams) return false;
    m.emplace(id, stream);
    return true;
  });
  if (!inserted) {
    reservation.release();
    return;  // an unusable lock: nothing is sent
  }
  if (!*inserted) {
    send_error(sink, req_id, "SESSION_LIMIT", "SESSION_LIMIT: concurrent TCP tunnel stream limit exceeded");
    return;
  }
  sink.send_text(wevi_proto::serialize_rpc_reply(
      wevi_proto::WrpRpcMessage(wevi_proto::event::TcpTunnelOpened{id, socket_addr_text(peer)}), req_id));
  // Started only now, so the reply precedes the stream's first data.
  task->start(host_bridge(t, stream));
}

struct DialFailure {
  std::string code;
  std::string message;
};

asio::awaitable<std::expected<std::pair<tcp::socket, tcp::endpoint>, std::string>> connect_in_order(
    std::shared_ptr<HostDialer> dialer, std::vector<tcp::endpoint> candidates) {
  std::string last = "no reachable socket address";
  for (const auto& ep : candidates) {
    auto r = co_await rt::with_timeout(dialer->connect(ep), 2s);
    if (!r) {
      last = fmt::format("connect to {} timed out after 2s", socket_addr_text(ep));
      continue;
    }
    if (*r) co_return std::make_pair(std::move(**r), ep);
    last = r->error().message;
  }
  co_return std::unexpected(last);
}

asio::awaitable<void> dial_task(std::shared_ptr<HostSessionTcpTunnels> t, HostDialSlotReservation reservation,
                                wevi_proto::request::OpenTcpTunnel req, std::string name, std::string shown,
                                std::optional<std::uint64_t> req_id, std::uint64_t task_no) {
  struct Cleanup {
    HostSessionTcpTunnels& t;
    std::uint64_t n;
    ~Cleanup() {
      (void)HostTunnelAccess::dial_tasks(t).with([&](auto& m) { m.erase(n); });
    }
  } cleanup{*t, task_no};
  const auto& ctx = t->context();
  auto& sink = *ctx.sink;
  const std::uint16_t port = req.zivara_port;

  std::vector<tcp::endpoint> candidates;
  if (const auto literal = ws::parse_ip(name)) {
    if (const auto* v4 = std::get_if<ws::Ipv4Bytes>(&*literal))
      candidates.emplace_back(asio::ip::address_v4(*v4), port);
    else
      candidates.emplace_back(asio::ip::address_v6(std::get<ws::Ipv6Bytes>(*literal)), port);
  } else {
    auto resolved = co_await rt::with_timeout(ctx.dialer->resolve(name, port), 5s);
    if (!resolved) {
      send_error(sink, req_id, "TUNNEL_RESOLVE_FAILED", fmt::format("DNS lookup timed out for {}:{}", shown, port));
      co_return;
    }
    if (!*resolved) {
      send_error(sink, req_id, "TUNNEL_RESOLVE_FAILED",
                 fmt::format("DNS lookup failed for {}:{}: {}", shown, port, resolved->error().message));
      co_return;
    }
    candidates = std::move(**resolved);
    if (candidates.empty()) {
      send_error(sink, req_id, "TUNNEL_RESOLVE_FAILED", fmt::format("no addresses resolved for {}:{}", shown, port));
      co_return;
    }
  }

  const std::string scope = ctx.policy->tcp_tunnel_scope();
  for (auto& ep : candidates) {
    const auto a = ep.address();
    // A mapped IPv4 answer is dialled as the IPv4 address it names.
    ws::IpBytes ip = a.is_v4() ? ws::IpBytes(a.to_v4().to_bytes()) : ws::IpBytes(a.to_v6().to_bytes());
    if (auto refused = validate_tcp_tunnel_target_ip(ip, scope)) {
      ctx.policy->on_security_event("tcp_tunnel_ssrf_blocked", ctx.session.session_id,
                                    fmt::format("target={}:{} ip={} reason={}", shown, port, ip_text(ip), *refused));
      send_error(sink, req_id, "PERM_TUNNEL_TARGET_BLOCKED", "PERM_TUNNEL_TARGET_BLOCKED: " + *refused);
      co_return;
    }
  }

  auto connected = co_await rt::with_timeout(connect_in_order(ctx.dialer, std::move(candidates)), 6s);
  if (!connected) {
    send_error(sink, req_id, "TUNNEL_CONNECT_TIMEOUT",
               fmt::format("connection to {}:{} timed out after 6s", shown, port));
    co_return;
  }
  if (!*connected) {
    send_error(sink, req_id, "TUNNEL_CONNECT_FAILED",
               fmt::format("unable to connect to {}:{}: {}", shown, port, connected->error()));
    co_return;
  }
  auto [socket, dialled] = std::move(**connected);
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) peer = dialled;
  ctx.policy->on_security_event("tcp_tunnel_open", ctx.session.session_id, fmt::format("{}:{}", shown, port));
  register_and_bridge(t, std::move(reservation), req.stream_id, std::move(socket), peer, req_id);
}

}  // namespace

void HostSessionTcpTunnels::handle_open(const wevi_proto::request::OpenTcpTunnel& req,
                                        std::optional<std::uint64_t> req_id) {
  auto& sink = *context_.sink;
  auto& policy = *context_.policy;
  const auto lock = policy.query_host_lock_state(req.target_id);
  const std::string scope = policy.tcp_tunnel_scope();
  const std::string shown(wevi_proto::unicode::trim_white_space(req.zivara_host));
  std::string_view name = shown;
  while (!name.empty() && name.front() == '[') name.remove_prefix(1);
  while (!name.empty() && name.back() == ']') name.remove_suffix(1);

  if (!context_.session.e2ee_established)
    return send_error(sink, req_id, "E2EE_REQUIRED", "OpenTcpTunnel requires an established E2EE session");
  if (auto refused = policy.check_mcp_permission(req.mcp_origin, "terminal_exec"))
    return send_error(sink, req_id, extract_error_code_or_default(*refused, "PERM_MCP_DISABLED"), *refused);
  if (!policy.allows_zivara_terminal())
    return send_error(sink, req_id, "PERM_TERMINAL_DISABLED",
                      "PERM_TERMINAL_DISABLED: remote terminal and TCP port forwarding are disabled on host");
  if (scope == "disabled")
    return send_error(sink, req_id, "PERM_TUNNEL_TARGET_BLOCKED",
                      "PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host");
  if (!lock.allowed || (lock.locked && !context_.session.host_lock_verified()))
    return send_error(sink, req_id, "HOST_SCREEN_LOCKED",
                      "HOST_SCREEN_LOCKED: verify system password or security code first");
  if (req.stream_id == 0 || req.zivara_port == 0 || name.empty())
    return send_error(sink, req_id, "INVALID_ARGUMENT",
                      "INVALID_ARGUMENT: stream_id, zivara_host, and zivara_port (1..=65535) must be valid");
  auto reservation = try_reserve_dial(req.stream_id);
  if (!reservation) return send_error(sink, req_id, reservation.error().code, reservation.error().message);

  const std::uint64_t task_no = next_task_.fetch_add(1);
  auto task = std::make_shared<TaskHandle>(context_.executor);
  const auto inserted = dial_tasks_.with([&](auto& m) {
    if (closing_.load()) return false;
    m.emplace(task_no, task);
    return true;
  });
  if (!inserted || !*inserted) return;  // closing: the reservation is dropped unused
  task->start(dial_task(shared_from_this(), std::move(*reservation), req, std::string(name), shown, req_id, task_no));
  // The guard may have emptied the map between the insertion and the start.
  if (closing_.load()) task->abort();
}

void HostSessionTcpTunnels::handle_inbound_ack(std::uint32_t id, std::uint32_t amount) {
  credit_stream(streams_, id, amount);
}

void HostSessionTcpTunnels::handle_inbound_data(std::uint32_t id, ByteView bytes) {
  auto overrun = queue_inbound_or_take(streams_, id, bytes, [](HostTunnelStream&) {});
  if (!overrun) return;
  const bool first_close = !overrun->close_sent.exchange(true);
  overrun->abort();
  if (first_close) context_.sink->send_packet(tunnel_close_packet(id, 2));
}

void HostSessionTcpTunnels::handle_inbound_close(std::uint32_t id, std::uint8_t flags) {
  auto removed = apply_inbound_close(streams_, id, flags);
  if (!removed) return;
  removed->peer_closed.store(true);
  removed->abort();
}

void HostSessionTcpTunnels::close_all() {
  closing_.store(true);
  auto dials = dial_tasks_.with([](auto& m) { return std::exchange(m, {}); });
  if (dials)
    for (auto& [n, task] : *dials) task->abort();
  auto streams = streams_.with([](auto& m) { return std::exchange(m, {}); });
  if (streams)
    for (auto& [id, s] : *streams) {
      s->peer_closed.store(true);
      s->abort();
    }
}

}  // namespace wevi_zivara::tunnel
