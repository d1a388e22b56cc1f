#include "zivara/client/client.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/event/error_texts.hpp"
#include "proto/wire/bytes.hpp"
#include "proto/wire/opcode.hpp"
#include "proto/wire/term_packet.hpp"
#include "zivara/client/send_wire.hpp"
#include "zivara/client/tickets.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::client {

using wevi_proto::WrpEvent;
using wevi_proto::WrpRpcMessage;

bool TerminalOutputStore::store(std::uint16_t term_num, std::uint64_t offset, std::span<const std::uint8_t> data) {
  // An empty chunk is kept too: draining it acknowledges its offset.
  if (!allowed_.contains(term_num)) return false;
  auto& q = per_term_[term_num];
  q.push_back(Chunk{offset, std::vector<std::uint8_t>(data.begin(), data.end()), next_serial_});
  order_.emplace_back(term_num, next_serial_++);
  total_ += data.size();
  ++live_chunks_;
  while (q.size() > kChunksPerTerminal) drop_front(term_num);
  while (total_ > kTotalBytes && !order_.empty()) {
    auto [t, serial] = order_.front();
    order_.pop_front();
    auto it = per_term_.find(t);
    if (it != per_term_.end() && !it->second.empty() && it->second.front().serial == serial) drop_front(t);
  }
  // Entries of chunks that left by the per-terminal bound are skipped lazily;
  // rebuild the order when they outnumber the live ones.
  if (order_.size() > 2 * live_chunks_ + 64) {
    std::vector<std::pair<std::uint64_t, std::uint16_t>> live;
    for (const auto& [t, chunks] : per_term_)
      for (const auto& c : chunks) live.emplace_back(c.serial, t);
    std::sort(live.begin(), live.end());
    order_.clear();
    for (auto [serial, t] : live) order_.emplace_back(t, serial);
  }
  return true;
}

void TerminalOutputStore::drop_front(std::uint16_t term_num) {
  auto it = per_term_.find(term_num);
  if (it == per_term_.end() || it->second.empty()) return;
  total_ -= it->second.front().bytes.size();
  --live_chunks_;
  it->second.pop_front();
  if (it->second.empty()) per_term_.erase(it);
}

std::deque<TerminalOutputStore::Chunk> TerminalOutputStore::take(std::uint16_t term_num) {
  auto it = per_term_.find(term_num);
  if (it == per_term_.end()) return {};
  std::deque<Chunk> out = std::move(it->second);
  per_term_.erase(it);
  for (const auto& c : out) total_ -= c.bytes.size();
  live_chunks_ -= out.size();
  return out;
}

void LoopbackInbox::append(std::string_view id, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!ids.contains(id)) {
    if (ids.size() >= kMaxTunnels) return;
    ids.emplace(id);
  }
  buffers.append(id, bytes);
}

std::expected<std::vector<std::uint8_t>, std::string> LoopbackInbox::take(std::string_view id) {
  if (auto it = ids.find(id); it != ids.end()) ids.erase(it);
  return buffers.take(id);
}

namespace {

// Removes a call's waiter however `call_rpc` ends: a reply or a time-out
// (already taken out), a closed queue, or the caller's cancellation, which
// unwinds the coroutine past any plain removal. It shares the table: a call
// whose coroutine is destroyed at a runtime's end may outlive its client.
template <class Table>
struct WaiterRelease {
  std::shared_ptr<Table> table;
  std::uint64_t number;
  ~WaiterRelease() {
    (void)table->with([&](auto& w) { w.calls.erase(number); });
  }
};

std::uint64_t next_client_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

WrpZivaraClient::WrpZivaraClient(ClientIdentity id, std::vector<wevi_proto::ZivaraTargetSummary> targets,
                                 rt::QueueSender<OutboundItem> packet_tx, rt::QueueSender<OutboundItem> request_tx,
                                 rt::WatchSender<bool> shutdown_tx, const rt::Clock& clock)
    : identity(std::move(id)),
      serial(next_client_serial()),
      rtt_ms(identity.connect_ms),
      frame_store(std::make_shared<LatestZivaraFrameStore>(clock)),
      clock_(clock),
      connected_(std::make_shared<std::atomic<bool>>(true)),
      audio_changes_(rt::make_watch<std::uint64_t>(0).first),
      packet_tx_(std::move(packet_tx)),
      request_tx_(std::move(request_tx)),
      shutdown_tx_(std::move(shutdown_tx)) {
  (void)mirror_.with([&](wevi_proto::event::HostMirror& m) { m.targets = std::move(targets); });
  (void)rx_arrival_stats.with([&](ClientRxArrivalStats& s) { s.window_start = clock.now(); });
}

asio::awaitable<std::expected<WrpRpcMessage, std::string>> WrpZivaraClient::call_rpc(wevi_proto::WrpRpcRequest request,
                                                                                     std::uint64_t timeout_secs,
                                                                                     CallKinds kinds) {
  using R = std::expected<WrpRpcMessage, std::string>;
  if (!connected_->load()) co_return R(std::unexpect, text::kPeerDisconnected);
  const std::uint64_t number = next_req_id_.fetch_add(1);
  std::string body = wevi_proto::serialize_call(request, number);
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::make_oneshot<Answer>(ex);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::uint64_t>(timeout_secs, 1));
  std::shared_ptr<asio::steady_timer> start_expiry;
  auto registered = rpc_waiters_->with([&](WaitingCalls& w) {
    w.calls.emplace(number, WaiterEntry{std::move(tx), kinds, deadline});
    if (!w.expiry) start_expiry = w.expiry = std::make_shared<asio::steady_timer>(asio::make_strand(ex));
  });
  if (!registered) co_return R(std::unexpect, text::kWaitersPoisoned);
  const WaiterRelease<CallTable> release{rpc_waiters_, number};
  if (start_expiry)
    asio::co_spawn(start_expiry->get_executor(), expire_calls(rpc_waiters_, start_expiry), asio::detached);
  if (!request_tx_.push(OutboundItem{OutboundItem::Json{std::move(body)}}))
    co_return R(std::unexpect, text::kConnectionClosed);
  auto receive = rx.receive();
  auto got = co_await std::move(receive);
  if (!got) co_return R(std::unexpect, text::kClosedWhileAwaiting);
  if (!*got) co_return R(std::unexpect, text::kRpcTimedOut);
  if (const auto* e = (**got).get<wevi_proto::event::Error>())
    co_return R(std::unexpect, wevi_proto::event::call_error_text(e->code, e->message));
  co_return R(std::move(**got));
}

asio::awaitable<void> WrpZivaraClient::expire_calls(std::shared_ptr<CallTable> table,
                                                    std::shared_ptr<asio::steady_timer> tick) {
  for (;;) {
    tick->expires_after(kExpiryTick);
    (void)co_await tick->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto now = std::chrono::steady_clock::now();
    std::vector<Waiter> expired;
    bool last = true;
    (void)table->with([&](WaitingCalls& w) {
      for (auto it = w.calls.begin(); it != w.calls.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        expired.push_back(std::move(it->second.tx));
        it = w.calls.erase(it);
      }
      last = w.calls.empty();
      if (last) w.expiry.reset();
    });
    for (auto& tx : expired) tx.send(std::nullopt);
    if (last) co_return;
  }
}

void WrpZivaraClient::fail_all_waiters() {
  std::map<std::uint64_t, WaiterEntry> dropped;
  std::shared_ptr<asio::steady_timer> expiry;
  (void)rpc_waiters_->with([&](WaitingCalls& w) {
    dropped.swap(w.calls);
    expiry = w.expiry;
  });
  // The expiry task sees no calls at once and ends (on its strand: a timer
  // is not to be touched from two threads).
  if (expiry) asio::post(expiry->get_executor(), [expiry] { expiry->cancel(); });
}

void WrpZivaraClient::end_session(bool queue_close) {
  // The writer, stopped, still writes queue 1 up to this Close: input sent
  // just before the end reaches the host. Marked before the session reads as
  // disconnected: the reader ends the session at the next frame it reads
  // then, and a stop the writer sees before the mark drops queue 1.
  if (queue_close && packet_tx_.push(OutboundItem{OutboundItem::Close{}}) && send_wire) send_wire->mark_close_queued();
  connected_->store(false);
  udp_fast_active.store(false);
  fail_all_waiters();
  if (tunnels) tunnels->on_session_end();
  shutdown_tx_.send(true);
}

void WrpZivaraClient::disconnect() { end_session(true); }

bool WrpZivaraClient::wait_for_close_sent(std::chrono::steady_clock::time_point deadline) const {
  return !send_wire || send_wire->wait_closed(deadline);
}

std::vector<wevi_proto::ZivaraTargetSummary> WrpZivaraClient::cached_targets() const {
  return mirror_.read([](const auto& m) { return m.targets; }).value_or(std::vector<wevi_proto::ZivaraTargetSummary>{});
}
std::vector<wevi_proto::ZivaraTerminalSummary> WrpZivaraClient::cached_terminals() const {
  return mirror_.read([](const auto& m) { return m.terminals; })
      .value_or(std::vector<wevi_proto::ZivaraTerminalSummary>{});
}
std::optional<std::string> WrpZivaraClient::kicked_by_host_reason() const {
  return mirror_.read([](const auto& m) { return m.kicked_reason; }).value_or(std::nullopt);
}
std::optional<std::pair<std::uint64_t, std::string>> WrpZivaraClient::pushed_clipboard() const {
  return mirror_.read([](const auto& m) { return m.pushed_clipboard_since(0); }).value_or(std::nullopt);
}
std::size_t WrpZivaraClient::pending_calls() const {
  return rpc_waiters_->read([](const WaitingCalls& w) { return w.calls.size(); }).value_or(0);
}

bool WrpZivaraClient::send_packet(std::vector<std::uint8_t> packet) {
  if (!connected_->load()) return false;
  return queue_packet(std::move(packet));
}

bool WrpZivaraClient::queue_packet(std::vector<std::uint8_t> packet) {
  return send_or_queue(OutboundItem::Binary{std::move(packet)});
}

bool WrpZivaraClient::send_or_queue(OutboundItem::Binary b) {
  // Pointer packets always queue: the writer merges moves queued together.
  if (send_wire && !is_pointer_packet(b.packet) && connected_->load() &&
      send_wire->try_send_now(b.packet, b.input, packet_tx_, *input_fence))
    return true;
  return packet_tx_.push(OutboundItem{std::move(b)});
}

void WrpZivaraClient::complete(WrpRpcMessage&& m, std::optional<std::uint64_t> number) {
  const WrpEvent kind = m.event();
  if (const auto* p = m.get<wevi_proto::event::AppLaunchProgress>(); p && p->progress_pct < 100) return;
  std::optional<Waiter> target;
  (void)rpc_waiters_->with([&](WaitingCalls& table) {
    auto& w = table.calls;
    if (number) {
      auto it = w.find(*number);
      if (it == w.end() || it->second.kinds.interim.has(kind)) return;
      target.emplace(std::move(it->second.tx));
      w.erase(it);
      return;
    }
    if (wevi_proto::event::is_notification(kind) || w.size() != 1) return;
    auto it = w.begin();
    if (kind != WrpEvent::Error && !it->second.kinds.accepts.has(kind)) return;
    target.emplace(std::move(it->second.tx));
    w.erase(it);
  });
  if (target) target->send(Answer(std::move(m)));
}

void WrpZivaraClient::apply_to_mirror(const WrpRpcMessage& m, bool numbered) {
  (void)mirror_.with([&](auto& mirror) {
    mirror.apply(m, numbered);
    terminal_exits_waiting_.store(mirror.exits.size(), std::memory_order_release);
  });
}

void WrpZivaraClient::route_inbound_json(std::string_view text) {
  std::optional<std::uint64_t> number;
  auto parsed = WrpRpcMessage::deserialize_json(text, &number);
  if (!parsed) return;
  const WrpRpcMessage& m = *parsed;
  if (const auto* k = m.get<wevi_proto::event::SessionKicked>()) {
    clear_cached_reconnect_ticket(identity.endpoint_url, identity.host_id);
    kicked_.store(true);
    apply_to_mirror(m, number.has_value());
    (void)k;
    end_session(false);
    return;
  }
  apply_to_mirror(m, number.has_value());
  if (const auto* a = m.get<wevi_proto::event::TerminalAttached>())
    (void)terminal_output.with([&](auto& s) { s.allow(a->term_num); });
  if (const auto* d = m.get<wevi_proto::event::LoopbackTunnelData>()) {
    auto bytes = ws::base64_decode(d->data_base64);
    if (bytes && !bytes->empty())
      (void)loopback_tunnel_inbox.with([&](auto& inbox) { inbox.append(d->tunnel_id, *bytes); });
  }
  // The session's own loopback tunnels (the OAuth bridge) take their data and
  // their end; the tunnels keep only ids they opened.
  if (tunnels) tunnels->handle_event(m);
  // Moved on: a file chunk's text is the bulk of the message.
  complete(std::move(*parsed), number);
}

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> p, std::size_t i) {
  return static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> p, std::size_t i) {
  return static_cast<std::uint32_t>(p[i]) | (static_cast<std::uint32_t>(p[i + 1]) << 8) |
         (static_cast<std::uint32_t>(p[i + 2]) << 16) | (static_cast<std::uint32_t>(p[i + 3]) << 24);
}

}  // namespace

void WrpZivaraClient::route_inbound_packet(std::span<const std::uint8_t> p) {
  if (p.empty()) return;
  switch (p[0]) {
    case 0x08: {
      if (p.size() < 7) return;
      CursorState c{u16_at(p, 3), u16_at(p, 5), static_cast<std::uint8_t>(p[1] >= 14 ? 0 : p[1]), p[2] != 0};
      (void)cursor_state.with([&](auto& s) { s = c; });
      return;
    }
    case 0x09: {
      if (p.size() < 8 || p[5] < 1 || p[5] > 4) return;
      (void)latest_input_ack.with([&](std::optional<InputAck>& a) {
        const std::uint64_t n = a ? (a->received == UINT64_MAX ? UINT64_MAX : a->received + 1) : 1;
        a = InputAck{n, u32_at(p, 1), p[5], u16_at(p, 6)};
      });
      return;
    }
    case 0x12: {
      if (p.size() < 12) return;
      (void)pipeline_telemetry.with([&](PipelineTelemetry& t) { std::copy(p.begin() + 1, p.begin() + 12, t.begin()); });
      return;
    }
    case 0x10:
      ingest_inbound_video_packet(*this, p);
      return;
    case 0x13:
      ingest_inbound_audio_packet(*this, p);
      return;
    case 0x20: {
      auto d = wevi_proto::wire::decode_term_data(p);
      if (!d) return;
      (void)terminal_output.with([&](auto& s) {
        s.store(d->term_num, d->offset, d->data);
        terminal_chunks_waiting_.store(s.chunks(), std::memory_order_release);
      });
      return;
    }
    default:
      // Tunnel packets (0x30-0x32) go to the session's tunnels; every other
      // opcode this client does not take is dropped.
      if (tunnels) (void)tunnels->handle_packet(p);
      return;
  }
}

}  // namespace wevi_zivara::client
