#include "zivara/tunnel/client_tunnels.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "proto/unicode/utf8.hpp"
#include "proto/wire/opcode.hpp"
#include "proto/wire/tunnel_packet.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/tunnel/host_tcp.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/base64.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::tunnel {

using asio::ip::tcp;
using namespace wevi_zivara::rt::race_operators;
namespace wire = wevi_proto::wire;

struct ClientTunnelStream {
  ClientTunnelStream(std::uint32_t id, std::shared_ptr<LocalForwardState> f, std::shared_ptr<TaskHandle> t)
      : stream_id(id), forward(std::move(f)), task(std::move(t)), wake(task->strand()), inbound(task->strand()) {}
  std::uint32_t stream_id;
  std::shared_ptr<LocalForwardState> forward;
  std::shared_ptr<TaskHandle> task;
  std::atomic<std::uint32_t> credit{kInitialCredit};
  std::atomic<std::uint64_t> inbound_pending{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> reset{false};
  std::atomic<bool> close_sent{false};
  Notify wake;
  InboundQueue inbound;

  bool mark_closed(bool as_reset) {
    if (as_reset) reset.store(true);
    const bool was = closed.exchange(true);
    wake.notify();
    return !was;
  }
  // Ends the stream from outside its task; its halves send nothing more.
  void abort(bool as_reset) {
    mark_closed(as_reset);
    inbound.push(Inbound{Inbound::abort, {}});
    task->abort();
  }
};

struct ClientTunnelAccess {
  static auto& streams(ClientTunnels& c) { return c.streams_; }
  static auto& forwards(ClientTunnels& c) { return c.forwards_; }
  static void close_streams(ClientTunnels& c, LocalForwardState& f) { c.close_forward_state_streams(f); }
  static std::uint32_t next_id(ClientTunnels& c) { return c.next_stream_id(); }
};

LocalForwardState::LocalForwardState()
    : shutdown_tx(rt::make_watch(false).first), shutdown_rx(shutdown_tx.subscribe()) {}

void LocalForwardState::set_shutdown() {
  if (!shutdown.exchange(true)) shutdown_tx.send(true);
}

LocalPortForwardInfo LocalForwardState::snapshot() const {
  return LocalPortForwardInfo{tunnel_id,
                              host_id,
                              target_id,
                              local_addr,
                              local_port,
                              zivara_host,
                              zivara_port,
                              label,
                              active_streams.load(),
                              total_connections.load(),
                              bytes_tx.load(),
                              bytes_rx.load(),
                              created_at_ms,
                              expires_at_ms};
}

nlohmann::json to_json(const LocalPortForwardInfo& i) {
  nlohmann::json j = {{"tunnel_id", i.tunnel_id},
                      {"host_id", i.host_id},
                      {"target_id", i.target_id},
                      {"local_addr", i.local_addr},
                      {"local_port", i.local_port},
                      {"zivara_host", i.zivara_host},
                      {"zivara_port", i.zivara_port},
                      {"active_streams", i.active_streams},
                      {"total_connections", i.total_connections},
                      {"bytes_tx", i.bytes_tx},
                      {"bytes_rx", i.bytes_rx},
                      {"created_at_ms", i.created_at_ms}};
  if (i.label) j["label"] = *i.label;
  if (i.expires_at_ms) j["expires_at_ms"] = *i.expires_at_ms;
  return j;
}

std::expected<asio::ip::address, std::string> parse_loopback_forward_bind_ip(std::string_view input) {
  static const std::string kError =
      "INVALID_ARGUMENT: local port forward bind_ip must be a loopback address (127.0.0.1 or ::1)";
  using wevi_proto::unicode::trim_white_space;
  std::string_view t = trim_white_space(input);
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') t = trim_white_space(t.substr(1, t.size() - 2));
  if (t.empty()) return asio::ip::address_v4::loopback();
  if (t.find_first_of("[]") != std::string_view::npos) return std::unexpected(kError);
  std::string lower(t);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return asio::ip::address_v4::loopback();
  if (const auto v4 = ws::parse_ipv4(t)) {
    if ((*v4)[0] == 127) return asio::ip::address_v4(*v4);
    return std::unexpected(kError);
  }
  if (const auto v6 = ws::parse_ipv6(t)) {
    const asio::ip::address_v6 a(*v6);
    if (a.is_v4_mapped()) {
      const auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a);
      if (v4.to_bytes()[0] == 127) return v4;
      return std::unexpected(kError);
    }
    if (a.is_loopback()) return a;
  }
  return std::unexpected(kError);
}

std::shared_ptr<ClientTunnels> ClientTunnels::create(asio::any_io_executor executor, std::shared_ptr<ClientPort> port) {
  return std::shared_ptr<ClientTunnels>(new ClientTunnels(std::move(executor), std::move(port)));
}

std::uint32_t ClientTunnels::next_stream_id() {
  for (;;) {
    const std::uint32_t id = next_stream_id_.fetch_add(1);
    if (id != 0) return id;
  }
}

std::size_t ClientTunnels::stream_count() const {
  return streams_.read([](const auto& m) { return m.size(); }).value_or(0);
}

std::optional<StreamWindow> ClientTunnels::stream_window(std::uint32_t id) const {
  return stream_window_of(streams_, id);
}

namespace {

using ForwardTable = std::map<std::string, std::shared_ptr<LocalForwardState>>;

std::vector<std::shared_ptr<LocalForwardState>> take_stale(ForwardTable& t, std::uint64_t now_ms) {
  std::vector<std::shared_ptr<LocalForwardState>> out;
  for (auto it = t.begin(); it != t.end();) {
    const auto& f = *it->second;
    if (f.shutdown.load() || (f.expires_at_ms && *f.expires_at_ms <= now_ms)) {
      out.push_back(std::move(it->second));
      it = t.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// --- one stream ---

asio::awaitable<void> local_to_host(std::shared_ptr<ClientTunnelStream> s, tcp::socket& sock, ClientPort& port) {
  std::vector<std::uint8_t> buf(kReadChunk);
  for (;;) {
    if (s->closed.load() || s->forward->shutdown.load()) co_return;
    const std::uint32_t credit = s->credit.load();
    if (credit == 0) {
      co_await s->wake.wait();
      continue;
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data(), std::min<std::size_t>(credit, kReadChunk)),
                                                 rt::kAsTuple);
    if (n > 0) {
      std::uint32_t cur = s->credit.load();
      while (!s->credit.compare_exchange_weak(cur, cur > n ? static_cast<std::uint32_t>(cur - n) : 0)) {
      }
      s->forward->bytes_tx.fetch_add(n);
      if (!port.send_outbound(tunnel_data_packet(s->stream_id, buf.data(), n))) {
        s->mark_closed(false);
        co_return;
      }
      continue;
    }
    if (s->closed.load()) co_return;
    if (ec == asio::error::eof) {
      if (!s->reset.load()) port.send_outbound(tunnel_close_packet(s->stream_id, 1));
      co_return;
    }
    s->mark_closed(false);
    if (!s->reset.load() && !s->close_sent.exchange(true)) port.send_outbound(tunnel_close_packet(s->stream_id, 2));
    s->inbound.push(Inbound{Inbound::abort, {}});
    asio::error_code ignored;
    sock.cancel(ignored);
    co_return;
  }
}

asio::awaitable<void> host_to_local(std::shared_ptr<ClientTunnelStream> s, tcp::socket& sock, ClientPort& port) {
  InboundBatch batch;
  const auto end_closed = [&] {
    s->mark_closed(false);
    asio::error_code ignored;
    sock.cancel(ignored);
  };
  for (;;) {
    auto first = co_await s->inbound.pop();
    if (!first || s->closed.load()) co_return;
    std::optional<Inbound> aside;
    if (first->kind != Inbound::data) {
      aside = std::move(first);
    } else {
      aside = batch.gather(std::move(*first), s->inbound);
      auto [ec, written] = co_await asio::async_write(sock, batch.buffers(), rt::kAsTuple);
      sub_saturating(s->inbound_pending, batch.accounted());
      if (ec) {
        if (s->closed.load()) co_return;
        end_closed();
        if (!s->reset.load() && !s->close_sent.exchange(true)) port.send_outbound(tunnel_close_packet(s->stream_id, 2));
        co_return;
      }
      const std::size_t size = batch.size();
      if (size != 0 && !port.send_input(tunnel_ack_packet(s->stream_id, static_cast<std::uint32_t>(size)))) {
        end_closed();
        co_return;
      }
    }
    if (aside) {
      if (aside->kind == Inbound::half_close) {
        asio::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        end_closed();
        s->reset.store(true);
      }
      co_return;
    }
  }
}

asio::awaitable<void> stream_task(std::shared_ptr<ClientTunnels> client, std::shared_ptr<ClientTunnelStream> s,
                                  tcp::socket sock) {
  auto& port = client->port();
  auto& forward = *s->forward;
  if (forward.shutdown.load() || !port.connected()) co_return;
  const auto registered = ClientTunnelAccess::streams(*client).with([&](auto& m) {
    if (m.size() >= kMaxStreams) return false;
    m.insert_or_assign(s->stream_id, s);
    return true;
  });
  if (!registered || !*registered) co_return;
  forward.active_streams.fetch_add(1);
  forward.total_connections.fetch_add(1);
  (void)forward.stream_ids.with([&](auto& v) { v.push_back(s->stream_id); });
  struct Cleanup {
    ClientTunnels& c;
    std::shared_ptr<ClientTunnelStream> s;
    ~Cleanup() {
      s->forward->active_streams.fetch_sub(1);
      (void)ClientTunnelAccess::streams(c).with([&](auto& m) {
        auto it = m.find(s->stream_id);
        if (it != m.end() && it->second == s) m.erase(it);
      });
      (void)s->forward->stream_ids.with([&](auto& v) { std::erase(v, s->stream_id); });
      s->inbound.close();
    }
  } cleanup{*client, s};

  const wevi_proto::WrpRpcRequest request(wevi_proto::request::OpenTcpTunnel{
      s->stream_id, forward.target_id, forward.zivara_host, forward.zivara_port, forward.mcp_origin});
  auto reply = co_await port.call_rpc(request, 15);
  if (!reply) {
    // The host may still register the stream after the time-out; tell it to drop it.
    if (reply.error() == "zivara RPC timed out") port.send_outbound(tunnel_close_packet(s->stream_id, 2));
    co_return;
  }
  const auto* opened = reply->get<wevi_proto::event::TcpTunnelOpened>();
  if (!opened || opened->stream_id != s->stream_id) co_return;
  if (forward.shutdown.load() || s->closed.load()) {
    if (!s->reset.load()) port.send_outbound(tunnel_close_packet(s->stream_id, 2));
    co_return;
  }
  co_await (local_to_host(s, sock, port) && host_to_local(s, sock, port));
  asio::error_code ignored;
  sock.close(ignored);
}

asio::awaitable<void> listener_task(std::weak_ptr<ClientTunnels> weak, std::shared_ptr<LocalForwardState> forward,
                                    rt::WatchReceiver<bool> ended, tcp::acceptor acceptor,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline.value_or(std::chrono::steady_clock::time_point::max()));
  auto shutdown = forward->shutdown_rx;
  for (;;) {
    if (ended.borrow() || forward->shutdown.load()) break;
    auto r = co_await (ended.changed() || shutdown.changed() || timer.async_wait(rt::kAsTuple) ||
                       rt::accept_cloexec(acceptor));
    if (r.index() == 0) {
      if (!std::get<0>(r) || ended.borrow()) break;
      continue;
    }
    if (r.index() == 1) {
      if (!std::get<1>(r) || forward->shutdown.load()) break;
      continue;
    }
    if (r.index() == 2) break;
    auto [ec, sock] = std::move(std::get<3>(r));
    if (ec) break;
    auto client = weak.lock();
    if (!client || !client->port().connected()) break;  // the connection closes with `sock`
    const auto full = ClientTunnelAccess::streams(*client).read([](const auto& m) { return m.size() > 63; });
    if (!full || *full) continue;
    asio::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    const std::uint32_t id = ClientTunnelAccess::next_id(*client);
    auto task = std::make_shared<TaskHandle>(client->executor());
    auto stream = std::make_shared<ClientTunnelStream>(id, forward, task);
    task->start(stream_task(client, stream, std::move(sock)));
  }
  forward->set_shutdown();
  if (auto client = weak.lock()) {
    (void)ClientTunnelAccess::forwards(*client).with([&](ForwardTable& t) {
      auto it = t.find(forward->tunnel_id);
      if (it != t.end() && it->second == forward) t.erase(it);
    });
    ClientTunnelAccess::close_streams(*client, *forward);
  }
}

}  // namespace

std::expected<LocalPortForwardInfo, std::string> ClientTunnels::open_local_port_forward_with_origin(
    std::string_view target_id, std::string_view bind_ip, std::uint16_t local_port, std::string_view zivara_host,
    std::uint16_t zivara_port, std::optional<std::string> label, std::optional<std::uint64_t> ttl_secs,
    bool mcp_origin) {
  using wevi_proto::unicode::trim_white_space;
  static const std::string kLimit = "SESSION_LIMIT: maximum concurrent local port forwards (16) reached";
  if (!port_->connected()) return std::unexpected("SESSION_LOST: remote peer disconnected");
  if (!port_->e2ee())
    return std::unexpected("E2EE_REQUIRED: TCP port forwarding requires an end-to-end encrypted WRP session");
  const std::string host(trim_white_space(zivara_host));
  if (host.empty() || zivara_port == 0)
    return std::unexpected("INVALID_ARGUMENT: zivara_host must be non-empty and zivara_port must be in 1..=65535");
  const auto bind = parse_loopback_forward_bind_ip(bind_ip);
  if (!bind) return std::unexpected(bind.error());
  if (prune_closed_or_expired_local_forwards(rt::system_clock().unix_millis()) >= kMaxForwards)
    return std::unexpected(kLimit);
  std::string target(trim_white_space(target_id));
  if (target.empty()) {
    const auto cached = port_->cached_target_ids();
    target = cached.empty() ? "primary" : cached.front();
  }
  const tcp::endpoint want(*bind, local_port);
  tcp::acceptor acceptor(executor_);
  asio::error_code ec;
  rt::open_cloexec(acceptor, want.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(want, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(fmt::format("IO_ERROR: failed to bind local TCP forward listener {}: {}",
                                       socket_addr_text(want), ec.message()));
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(fmt::format("IO_ERROR: local_addr failed: {}", ec.message()));

  auto f = std::make_shared<LocalForwardState>();
  f->tunnel_id = "fwd-" + vault::random_uuid_hex().substr(0, 10);
  f->host_id = port_->host_id();
  f->target_id = target;
  f->local_addr = socket_addr_text(local);
  f->local_port = local.port();
  f->zivara_host = host;
  f->zivara_port = zivara_port;
  if (label) {
    const std::string trimmed(trim_white_space(*label));
    if (!trimmed.empty()) f->label = trimmed;
  }
  f->mcp_origin = mcp_origin;
  f->created_at_ms = rt::system_clock().unix_millis();
  if (ttl_secs && *ttl_secs > 0) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t ms = *ttl_secs > max / 1000 ? max : *ttl_secs * 1000;
    f->expires_at_ms = f->created_at_ms > max - ms ? max : f->created_at_ms + ms;
  }
  const auto info = f->snapshot();

  std::vector<std::shared_ptr<LocalForwardState>> stale;
  const auto inserted = forwards_.with([&](ForwardTable& t) {
    stale = take_stale(t, f->created_at_ms);
    if (t.size() >= kMaxForwards) return false;
    t.emplace(f->tunnel_id, f);
    return true;
  });
  for (auto& s : stale) close_forward_state_streams(*s);
  if (inserted && !*inserted) return std::unexpected(kLimit);

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (ttl_secs && *ttl_secs > 0) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*ttl_secs);
  auto task = std::make_shared<TaskHandle>(executor_);
  task->start(listener_task(weak_from_this(), f, port_->session_ended(), std::move(acceptor), deadline));
  return info;
}

void ClientTunnels::close_forward_state_streams(LocalForwardState& forward) {
  forward.set_shutdown();
  auto ids = forward.stream_ids.with([](auto& v) { return std::exchange(v, {}); });
  if (!ids) return;
  const bool connected = port_->connected();
  for (const auto id : *ids) {
    std::shared_ptr<ClientTunnelStream> s;
    (void)streams_.with([&](auto& m) {
      auto it = m.find(id);
      if (it == m.end()) return;
      s = std::move(it->second);
      m.erase(it);
    });
    if (!s) continue;
    s->abort(true);
    if (connected) port_->send_outbound(tunnel_close_packet(id, 2));
  }
}

std::size_t ClientTunnels::close_local_port_forward(std::optional<std::string_view> tunnel_id) {
  std::vector<std::shared_ptr<LocalForwardState>> removed;
  const std::string id(tunnel_id ? wevi_proto::unicode::trim_white_space(*tunnel_id) : "");
  (void)forwards_.with([&](ForwardTable& t) {
    if (id.empty()) {
      for (auto& [k, f] : t) removed.push_back(std::move(f));
      t.clear();
    } else if (auto it = t.find(id); it != t.end()) {
      removed.push_back(std::move(it->second));
      t.erase(it);
    }
  });
  for (auto& f : removed) close_forward_state_streams(*f);
  return removed.size();
}

std::vector<LocalPortForwardInfo> ClientTunnels::list_local_port_forwards() const {
  auto list = forwards_
                  .read([](const ForwardTable& t) {
                    std::vector<LocalPortForwardInfo> out;
                    for (const auto& [k, f] : t) out.push_back(f->snapshot());
                    return out;
                  })
                  .value_or(std::vector<LocalPortForwardInfo>{});
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_at_ms, a.tunnel_id) < std::tie(b.created_at_ms, b.tunnel_id);
  });
  return list;
}

std::size_t ClientTunnels::prune_closed_or_expired_local_forwards(std::uint64_t now_ms) {
  std::vector<std::shared_ptr<LocalForwardState>> stale;
  const auto left = forwards_.with([&](ForwardTable& t) {
    stale = take_stale(t, now_ms);
    return t.size();
  });
  for (auto& f : stale) close_forward_state_streams(*f);
  return left.value_or(0);
}

void ClientTunnels::handle_inbound_tunnel_ack(std::uint32_t id, std::uint32_t amount) {
  credit_stream(streams_, id, amount);
}

void ClientTunnels::handle_inbound_tunnel_data(std::uint32_t id, ByteView payload) {
  auto overrun = queue_inbound_or_take(streams_, id, payload,
                                       [&](ClientTunnelStream& s) { s.forward->bytes_rx.fetch_add(payload.size()); });
  if (!overrun) return;
  const bool first_close = !overrun->close_sent.exchange(true);
  overrun->abort(false);
  if (first_close) port_->send_outbound(tunnel_close_packet(id, 2));
}

void ClientTunnels::handle_inbound_tunnel_close(std::uint32_t id, std::uint8_t flags) {
  if (auto removed = apply_inbound_close(streams_, id, flags)) removed->abort(true);
}

bool ClientTunnels::handle_packet(ByteView packet) {
  if (packet.empty()) return false;
  const auto op = static_cast<wire::Opcode>(packet[0]);
  if (op == wire::Opcode::TunnelData) {
    if (auto d = wire::decode_tunnel_data(packet)) handle_inbound_tunnel_data(d->stream_id, d->data);
  } else if (op == wire::Opcode::TunnelAck) {
    if (auto a = wire::TunnelAckPacket::decode(packet)) handle_inbound_tunnel_ack(a->stream_id, a->credit);
  } else if (op == wire::Opcode::TunnelClose) {
    if (auto c = wire::TunnelClosePacket::decode(packet)) handle_inbound_tunnel_close(c->stream_id, c->flags);
  } else {
    return false;
  }
  return true;
}

void ClientTunnels::handle_event(const wevi_proto::WrpRpcMessage& message) {
  if (const auto* d = message.get<wevi_proto::event::LoopbackTunnelData>()) {
    auto bytes = d->data_base64.empty() ? std::vector<std::uint8_t>{}
                                        : ws::base64_decode(d->data_base64).value_or(std::vector<std::uint8_t>{});
    (void)inbox_.with([&](Inbox& in) {
      if (!in.opened.contains(d->tunnel_id)) return;
      in.buffers.append(d->tunnel_id, bytes);
      if (d->eof) in.ended.insert(d->tunnel_id);
    });
  } else if (const auto* c = message.get<wevi_proto::event::LoopbackTunnelClosed>()) {
    (void)inbox_.with([&](Inbox& in) {
      if (in.opened.contains(c->tunnel_id)) in.ended.insert(c->tunnel_id);
    });
  }
}

void ClientTunnels::loopback_expect(const std::string& id) {
  (void)inbox_.with([&](Inbox& in) { in.opened.insert(id); });
}

std::expected<LoopbackInboxTake, std::string> ClientTunnels::loopback_take(const std::string& id) {
  auto r = inbox_.with([&](Inbox& in) -> std::expected<LoopbackInboxTake, std::string> {
    auto bytes = in.buffers.take(id);
    if (!bytes) return std::unexpected(bytes.error());
    return LoopbackInboxTake{std::move(*bytes), in.ended.contains(id)};
  });
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

void ClientTunnels::loopback_forget(const std::string& id) {
  (void)inbox_.with([&](Inbox& in) {
    (void)in.buffers.take(id);
    in.opened.erase(id);
    in.ended.erase(id);
  });
}

void ClientTunnels::abort_all_tunnel_streams() {
  auto all = streams_.with([](auto& m) { return std::exchange(m, {}); });
  if (!all) return;
  for (auto& [id, s] : *all) s->abort(true);
}

void ClientTunnels::on_session_end() {
  close_local_port_forward(std::nullopt);
  abort_all_tunnel_streams();
}

}  // namespace wevi_zivara::tunnel
