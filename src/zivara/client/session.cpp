#include "zivara/client/session.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/substream.hpp"
#include "proto/event/welcome_accept.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/relay_lane.hpp"
#include "zivara/client/send_wire.hpp"
#include "zivara/client/session_time.hpp"
#include "zivara/client/tickets.hpp"
#include "zivara/client/udp_path.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/udp_fast/relay_addr.hpp"
#include "zivara/ws/addr/ip_class.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_zivara::client {
namespace {

using namespace wevi_zivara::rt::race_operators;
using Clock = std::chrono::steady_clock;

// The one Pong the writer still owes: a newer Ping replaces an older one.
struct PongSlot {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> payload;
};

bool is_pointer(const OutboundItem& item) {
  const auto* b = std::get_if<OutboundItem::Binary>(&item.v);
  return b && is_pointer_packet(b->packet);
}

std::int32_t i32_at(const std::vector<std::uint8_t>& p, std::size_t i) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[i]) | (static_cast<std::uint32_t>(p[i + 1]) << 8) |
                                   (static_cast<std::uint32_t>(p[i + 2]) << 16) |
                                   (static_cast<std::uint32_t>(p[i + 3]) << 24));
}
void put_i32(std::vector<std::uint8_t>& p, std::size_t i, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int k = 0; k < 4; ++k) p[i + k] = static_cast<std::uint8_t>(u >> (8 * k));
}
std::int32_t add_sat(std::int32_t a, std::int32_t b) {
  const std::int64_t s = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, INT32_MIN, INT32_MAX));
}

// Merges `next` into `held` when both are pointer packets of one device and
// mode (bytes 1 and 2): an absolute position replaces, relative motion adds.
bool merge_pointer(std::vector<std::uint8_t>& held, const OutboundItem& next) {
  if (!is_pointer(next)) return false;
  const auto& n = std::get<OutboundItem::Binary>(next.v).packet;
  if (n[1] != held[1] || n[2] != held[2]) return false;
  if (held[1] == 0) {
    std::copy(n.begin() + 3, n.end(), held.begin() + 3);
  } else {
    put_i32(held, 3, add_sat(i32_at(held, 3), i32_at(n, 3)));
    put_i32(held, 7, add_sat(i32_at(held, 7), i32_at(n, 7)));
  }
  return true;
}

// What each write may take without progress once a `disconnect` stopped the writer.
constexpr std::chrono::seconds kClosingWriteLimit{2};

// Requests, or packets, queued together leave in one write, up to this size.
constexpr std::size_t kBatchBytes = 256 * 1024;

// Seals `text` as a JSON record and appends its frame.
bool seal_json_frame(e2ee::WrpE2eeHalfCipher& send, const std::string& text, std::vector<std::uint8_t>& sealed,
                     std::vector<std::uint8_t>& out) {
  const auto s =
      send.seal_into(e2ee::kRecordKindJson, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, sealed);
  return s && ws::append_ws_frame(out, ws::opcode::binary, sealed, true);
}

// Seals `packet` as a packet record and appends its frame.
bool seal_packet_frame(e2ee::WrpE2eeHalfCipher& send, std::span<const std::uint8_t> packet,
                       std::vector<std::uint8_t>& sealed, std::vector<std::uint8_t>& out) {
  const auto s = send.seal_into(e2ee::kRecordKindPacket, packet, sealed);
  return s && ws::append_ws_frame(out, ws::opcode::binary, sealed, true);
}

// Writes all of `bytes` by partial writes, each of which must make progress
// within `limit`; the shutdown value turning true stops it.
asio::awaitable<rt::IoResult<void>> write_with_progress(ws::WsStream& s, std::span<const std::uint8_t> bytes,
                                                        rt::WatchReceiver<bool>* shutdown,
                                                        std::chrono::steady_clock::duration limit) {
  std::size_t done = 0;
  // A plain socket usually takes the whole buffer at once: that try cannot
  // block, so it needs no timer or shutdown race; only what it leaves waits
  // under the limit.
  if (auto* t = s.tcp()) {
    std::error_code ec;
    if (!t->non_blocking()) t->non_blocking(true, ec);
    if (!ec) done = t->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return rt::io_fail(ec);
  }
  while (done < bytes.size()) {
    asio::const_buffer rest(bytes.data() + done, bytes.size() - done);
    std::optional<rt::IoResult<std::size_t>> r;
    if (shutdown) {
      auto w = co_await (s.write_some(rest) || rt::sleep_for(limit) || shutdown->changed());
      if (w.index() == 0) r = std::move(std::get<0>(w));
      if (w.index() == 2) co_return rt::io_fail(rt::IoErrorKind::connection_aborted, "session stopped");
    } else {
      r = co_await rt::with_timeout(s.write_some(rest), limit);
    }
    if (!r) co_return rt::io_fail(rt::IoErrorKind::timed_out, "frame write made no progress");
    if (!*r) co_return std::unexpected(r->error());
    if (**r == 0) co_return rt::io_fail(rt::IoErrorKind::broken_pipe, "frame write wrote nothing");
    done += **r;
  }
  co_return co_await s.flush();
}

// The writer's heartbeat: wakes it at each of its heartbeat times until it has ended.
// A timer of its own, so that a writer woken by a queued item cancels no timer (which
// would wake the thread that waits for the sockets).
struct HeartbeatTicks {
  explicit HeartbeatTicks(const asio::any_io_executor& ex) : slot(ex) {}
  rt::WaitSlot slot;
  std::atomic<bool> writer_done{false};
};

asio::awaitable<void> heartbeat_ticker(std::shared_ptr<HeartbeatTicks> ticks, Clock::time_point first) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto at = first; !ticks->writer_done.load(); at += kHeartbeatPeriod) {
    timer.expires_at(at);
    co_await timer.async_wait(rt::kAsTuple);
    ticks->slot.wake();
  }
}

// What the reader's guard (and the writer, at an orderly close) sees of its
// reads; all run on the session's strand.
struct ReadWait {
  explicit ReadWait(const asio::any_io_executor& ex) : ended(ex) {}
  Clock::time_point began = Clock::now();  // of the read in progress
  std::uint64_t reads = 0;                 // reads begun so far
  bool done = false;                       // the reader has ended
  rt::WaitSlot ended;                      // woken when it has
};

// After the Close of a `disconnect`: reads, and drops, what the host still
// sends until it closes its side, within `limit`. A socket closed with bytes
// unread resets the connection, and the host, whose writes then fail, ends
// without the records it had not read yet: the input sent just before the
// end. The reader has ended by then (the shutdown ended its read), so this is
// the stream's only read.
asio::awaitable<void> linger_until_host_closes(ws::WsStream& stream, ReadWait& reader,
                                               std::chrono::steady_clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!reader.done && Clock::now() < until)
    (void)co_await (reader.ended.wait() || rt::sleep_for(until - Clock::now()));
  if (!reader.done) co_return;
  std::vector<std::uint8_t> sink(4096);
  while (Clock::now() < until) {
    auto n = co_await rt::with_timeout(stream.read_some(asio::buffer(sink)), until - Clock::now());
    if (!n || !*n || **n == 0) co_return;
  }
}

asio::awaitable<void> writer_task(std::weak_ptr<WrpZivaraClient> weak, std::shared_ptr<ws::WsStream> stream,
                                  std::shared_ptr<SendWire> wire, rt::QueueReceiver<OutboundItem> q1,
                                  rt::QueueReceiver<OutboundItem> q2, rt::WatchReceiver<bool> shutdown,
                                  std::shared_ptr<SessionTime> time, std::shared_ptr<PongSlot> pong,
                                  std::shared_ptr<InputOrderFence> fence, std::shared_ptr<ReadWait> read_wait,
                                  std::chrono::steady_clock::duration write_limit) {
  auto ex = co_await asio::this_coro::executor;
  e2ee::WrpE2eeHalfCipher& send = wire->cipher();
  auto next_tick = Clock::now() + kHeartbeatPeriod;
  auto ticks = std::make_shared<HeartbeatTicks>(ex);
  asio::co_spawn(ex, heartbeat_ticker(ticks, next_tick), asio::detached);
  std::optional<OutboundItem> pending;
  std::vector<std::uint8_t> sealed, batch;
  static constexpr std::uint8_t kKeepalive[] = {'k', 'p'};
  // The buttons of the last pointer packet written. A packet that changes them (a press
  // or a release) keeps its own position: only moves take in the moves queued after them.
  std::optional<std::uint8_t> written_buttons;
  // Stopped by a `disconnect`, which queued a Close: queue 1 is written up to
  // it, each write bounded by the closing limit, and nothing else.
  bool closing = false;
  rt::WatchReceiver<bool>* stop = &shutdown;  // what cuts a write short
  for (;;) {
    if (!closing && (shutdown.borrow() || !shutdown.sender_alive())) {
      if (!wire->close_queued()) break;
      closing = true;
      stop = nullptr;
      write_limit = std::min<std::chrono::steady_clock::duration>(write_limit, kClosingWriteLimit);
    }
    std::optional<OutboundItem> item = std::move(pending);
    pending.reset();
    if (!item) item = q1.try_pop();
    if (!item && !closing) item = q2.try_pop();
    if (!item) {
      if (closing || q1.finished() || q2.finished()) break;
      if (Clock::now() >= next_tick) {
        next_tick += kHeartbeatPeriod;
        const auto elapsed = time->elapsed_ms();
        if (elapsed) {
          const std::uint64_t last = time->last_inbound_ms.load(std::memory_order_relaxed);
          if (*elapsed > last && *elapsed - last > kSilenceLimitMs) break;
        }
        fence->ping_written();
        if (!co_await write_frame_with_progress(*stream, ws::opcode::ping, kKeepalive, stop, write_limit)) break;
        continue;
      }
      wire->park();
      auto r = co_await (q1.wait() || q2.wait() || shutdown.changed() || ticks->slot.wait());
      // What a sender's direct write left goes before anything queued.
      if (auto rest = wire->unpark(); !rest.empty())
        if (!co_await write_with_progress(*stream, rest, stop, write_limit)) break;
      if (r.index() == 2 && !std::get<2>(r)) break;
      continue;
    }
    std::uint64_t inputs = 0;  // input packets this item carries, merged ones included
    if (const auto* b = std::get_if<OutboundItem::Binary>(&item->v); b && b->input) inputs = 1;
    if (is_pointer(*item)) {
      auto& held = std::get<OutboundItem::Binary>(item->v).packet;
      const bool held_moves = written_buttons == held[2];
      written_buttons = held[2];
      while (held_moves) {
        auto next = q1.try_pop();
        if (!next) break;
        if (!merge_pointer(held, *next)) {
          pending = std::move(next);
          break;
        }
        if (std::get<OutboundItem::Binary>(next->v).input) ++inputs;
      }
    }
    bool ok = true;
    bool close = false;
    if (auto* j = std::get_if<OutboundItem::Json>(&item->v)) {
      // Messages queued together leave in one write; a packet ends the batch
      // and goes next, keeping its queue's priority.
      batch.clear();
      ok = seal_json_frame(send, j->text, sealed, batch);
      while (ok && batch.size() < kBatchBytes && !pending) {
        auto next = q1.try_pop();
        if (!next && !closing) next = q2.try_pop();
        if (!next) break;
        if (auto* nj = std::get_if<OutboundItem::Json>(&next->v)) {
          ok = seal_json_frame(send, nj->text, sealed, batch);
        } else {
          pending = std::move(next);
        }
      }
      if (ok) ok = (co_await write_with_progress(*stream, batch, stop, write_limit)).has_value();
      if (batch.capacity() > kBatchBytes) std::vector<std::uint8_t>().swap(batch);
    } else if (auto* b = std::get_if<OutboundItem::Binary>(&item->v)) {
      // Packets queued together leave in one write too (a keystroke and the
      // acknowledgement of the output drained just before it): the host reads
      // and handles them in one go. A pointer packet ends the batch and goes
      // next, so that the moves queued after it can merge into it.
      batch.clear();
      ok = seal_packet_frame(send, b->packet, sealed, batch);
      while (ok && batch.size() < kBatchBytes && !pending && !is_pointer(*item)) {
        auto next = q1.try_pop();
        if (!next) break;
        const auto* nb = std::get_if<OutboundItem::Binary>(&next->v);
        if (!nb || is_pointer(*next)) {
          pending = std::move(next);
          break;
        }
        ok = seal_packet_frame(send, nb->packet, sealed, batch);
        if (nb->input) ++inputs;
      }
      if (ok) ok = (co_await write_with_progress(*stream, batch, stop, write_limit)).has_value();
      if (batch.capacity() > kBatchBytes) std::vector<std::uint8_t>().swap(batch);
      if (ok && inputs != 0) fence->written(inputs);
    } else if (std::holds_alternative<OutboundItem::Pong>(item->v)) {
      std::optional<std::vector<std::uint8_t>> payload;
      {
        std::lock_guard lock(pong->mutex);
        payload.swap(pong->payload);
      }
      if (payload)
        ok = (co_await write_frame_with_progress(*stream, ws::opcode::pong, *payload, stop, write_limit)).has_value();
    } else if (std::holds_alternative<OutboundItem::Resume>(item->v)) {
      // The rest it stands for was written when the wait ended.
    } else {
      // Whole, even when the stop comes while it is written: a disconnect queues the Close
      // before it signals the stop, so the writer may take it up first, and a Close cut off
      // after its first bytes leaves the peer (or a relay) waiting for the rest.
      const auto limit = std::min<std::chrono::steady_clock::duration>(write_limit, kClosingWriteLimit);
      if (co_await write_frame_with_progress(*stream, ws::opcode::close, {}, nullptr, limit))
        co_await linger_until_host_closes(*stream, *read_wait, limit);
      close = true;
    }
    if (!ok || close) break;
  }
  wire->close();
  ticks->writer_done = true;
  if (auto c = weak.lock()) c->end_session(false);
  q1.close();
  q2.close();
}

// Ends every operation waiting on the session's stream (the reader's read,
// a write in progress): the session is over.
void cancel_stream(ws::WsStream& s) {
  std::error_code ec;
  if (auto* t = s.tcp()) {
    t->cancel(ec);
  } else if (auto* t = s.tls()) {
    t->next_layer().cancel(ec);
  } else if (auto* u = s.udp()) {
    (*u)->shutdown();
  } else if (auto* m = s.metered()) {
    cancel_stream(*m->inner);
  }
}

// Ends the reader's read when it has waited 6 s or the shutdown signal turns
// true: one timer per 6 s of reading instead of a race per read.
asio::awaitable<void> guard_reads(std::shared_ptr<ReadWait> wait, std::shared_ptr<ws::WsStream> stream,
                                  rt::WatchReceiver<bool> shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!wait->done) {
    const std::uint64_t reads = wait->reads;
    timer.expires_at(wait->began + kReadSilence);
    auto r = co_await (timer.async_wait(rt::kAsTuple) || shutdown.changed());
    if (wait->done) co_return;
    if (r.index() == 1) {
      if (std::get<1>(r) && !shutdown.borrow()) continue;
      cancel_stream(*stream);
      co_return;
    }
    if (wait->reads == reads) cancel_stream(*stream);
  }
}

asio::awaitable<void> reader_task(std::weak_ptr<WrpZivaraClient> weak, std::shared_ptr<ws::WsStream> stream,
                                  SessionTransport transport, e2ee::WrpE2eeHalfCipher recv,
                                  rt::WatchReceiver<bool> shutdown, rt::QueueSender<OutboundItem> packet_tx,
                                  std::shared_ptr<SessionTime> time, std::shared_ptr<PongSlot> pong,
                                  std::shared_ptr<InputOrderFence> fence, std::shared_ptr<ReadWait> wait) {
  enum class End { none, a, b };
  constexpr std::size_t kReadRoom = 65536;
  ws::RecvBuffer& rx = transport.rx;
  End end = End::none;
  // Records are opened where they lie (receive buffer or reassembled message): no
  // copy of the frame or its plaintext.
  auto handle = [&](const ws::WsFrameView& frame) -> End {
    if (frame.opcode == ws::opcode::ping) {
      bool first = false;
      {
        std::lock_guard lock(pong->mutex);
        first = !pong->payload;
        pong->payload.emplace(frame.payload.begin(), frame.payload.end());
      }
      if (first) packet_tx.push(OutboundItem{OutboundItem::Pong{}});
      return End::none;
    }
    if (frame.opcode == ws::opcode::pong) {
      fence->pong_received();
      return End::none;
    }
    if (frame.opcode != ws::opcode::binary) return End::b;  // text, or Close
    auto c = weak.lock();
    if (!c) return End::a;
    auto& frag = transport.frag;
    const auto record =
        !frag.message.empty() && frame.payload.data() == frag.message.data()
            ? std::span<std::uint8_t>(frag.message)
            : rx.writable_data().subspan(static_cast<std::size_t>(frame.payload.data() - rx.writable_data().data()),
                                         frame.payload.size());
    auto opened = recv.open_in_place(record);
    if (!opened) return End::b;
    if (opened->kind == e2ee::kRecordKindJson) {
      std::string_view text(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
      if (wevi_proto::unicode::is_valid_utf8(text)) c->route_inbound_json(text);
    } else if (opened->kind == e2ee::kRecordKindPacket) {
      c->route_inbound_packet(opened->plaintext);
    }
    return c->is_connected() ? End::none : End::b;
  };
  while (end == End::none) {
    for (;;) {
      auto f = ws::try_pop_ws_view(rx, transport.frag);
      if (!f) {
        end = End::a;
        break;
      }
      if (!*f) break;
      time->touch();
      end = handle(**f);
      if (end != End::none) break;
    }
    if (end != End::none) break;
    if (shutdown.borrow() || !shutdown.sender_alive()) {
      end = End::a;
      break;
    }
    wait->began = Clock::now();
    ++wait->reads;
    // Straight into the receive buffer, with room for the rest of the frame arriving: a
    // picture's megabytes take one allocation and a few reads, not a doubling buffer filled
    // through a bounce buffer 64 KiB at a time.
    const std::size_t frame = ws::ws_frame_wire_size(rx.data());
    const auto room = rx.prepare(std::max(frame > rx.size() ? frame - rx.size() : 0, kReadRoom));
    auto read = stream->read_some(asio::buffer(room.data(), room.size()));
    auto n = co_await std::move(read);
    if (!n || *n == 0) {
      end = End::a;
      break;
    }
    time->touch();
    rx.commit(*n);
  }
  wait->done = true;
  wait->ended.wake();
  if (auto c = weak.lock()) {
    c->end_session(end == End::a);
  } else if (end == End::a) {
    packet_tx.push(OutboundItem{OutboundItem::Close{}});
  }
}

// The fast path the welcome offers, set up: relay details, cipher, peer,
// preflight verdict and the first socket, or, when the WebSocket runs over
// the reliable UDP stream, the stream's socket, peer and fast channel. None
// means the session runs on its WebSocket alone.
struct UdpStart {
  std::shared_ptr<UdpFastEndpoint> endpoint;
  bool opening_burst = false;
  std::optional<udp_fast::BindTag> relay_bind;
  bool first_socket_physical = false;
  std::optional<udp_stream::FastReceiver> fast_rx;
};

std::optional<UdpStart> start_udp_fast_path(asio::any_io_executor ex, const std::string& address, bool via_relay,
                                            const wevi_proto::event::UdpFastPath& offer,
                                            udp_stream::SharedClientUdpTransport* shared) {
  UdpStart out;
  std::shared_ptr<ws::RelayByteMeter> meter;
  if (via_relay) {
    if (auto info = udp_fast::parse_relay_ws_info(address)) {
      out.relay_bind = udp_fast::derive_relay_udp_bind_mac(false, info->session, info->token);
      meter =
          ws::lookup_relay_byte_meter(wevi_proto::cloud::split_relay_substream_sid(info->session).first, "controller");
    }
  }
  auto cipher = udp_fast::WrpUdpCipher::create(offer.key);
  if (!cipher) return std::nullopt;
  if (shared) {
    // The stream's peer is reachable by definition: the burst goes out, and
    // no other socket is tried.
    auto path = share_stream_udp_path(ex, *shared, std::move(*cipher), std::move(meter));
    if (!path) return std::nullopt;
    out.opening_burst = true;
    out.endpoint = std::move(path->endpoint);
    out.fast_rx = std::move(path->fast_rx);
    return out;
  }
  auto peer = udp_fast::resolve_udp_endpoint_addr(address, offer.port);
  if (!peer) return std::nullopt;
  if (ws::is_marked_public_wan_relay_target(address)) {
    const ws::IpBytes ip = peer->address().is_v4() ? ws::IpBytes(peer->address().to_v4().to_bytes())
                                                   : ws::IpBytes(peer->address().to_v6().to_bytes());
    if (ws::is_non_global_relay_ip(ip)) return std::nullopt;
  }
  out.opening_burst = preflight::execute_udp_preflight().allows_peer(peer->address());
  auto socket = bind_connected_client_udp_socket_with_mode(ex, *peer, !via_relay);
  if (!socket) return std::nullopt;
  out.first_socket_physical = socket->bound_to_physical_nic;
  out.endpoint = std::make_shared<UdpFastEndpoint>(ex, *peer, std::move(*cipher), std::move(*socket), std::move(meter));
  return out;
}

}  // namespace

asio::awaitable<rt::IoResult<void>> write_frame_with_progress(ws::WsStream& s, std::uint8_t opcode,
                                                              std::span<const std::uint8_t> payload,
                                                              rt::WatchReceiver<bool>* shutdown,
                                                              std::chrono::steady_clock::duration limit) {
  std::vector<std::uint8_t> frame;
  if (!ws::append_ws_frame(frame, opcode, payload, true))
    co_return rt::io_fail(rt::IoErrorKind::other, "no random mask key");
  auto write = write_with_progress(s, frame, shutdown, limit);
  co_return co_await std::move(write);
}

std::string host_identity_mismatch_text(std::string_view expected, std::string_view actual) {
  return fmt::format("HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 {}，实际 {}）", expected, actual);
}

std::expected<std::shared_ptr<WrpZivaraClient>, std::string> finalize_connected_session(
    asio::any_io_executor ex, SessionStart start, const wevi_proto::WrpRpcMessage& first_event,
    const std::optional<std::string>& expected_host_id) {
  using R = std::expected<std::shared_ptr<WrpZivaraClient>, std::string>;
  if (const auto* e = first_event.get<wevi_proto::event::Error>()) return R(std::unexpect, e->message);
  const auto* w = first_event.get<wevi_proto::event::Welcome>();
  if (!w) return R(std::unexpect, "unexpected handshake message: " + first_event.debug_text());
  std::optional<wevi_proto::event::Welcome> amended;
  if (start.amend_welcome) {
    amended = *w;
    start.amend_welcome(*amended);
    w = &*amended;
  }
  const std::string_view host_id = wevi_proto::unicode::trim_white_space(w->host_id);
  if (host_id.empty()) return R(std::unexpect, std::string(text::kNoHostId));
  if (expected_host_id) {
    const std::string_view want = wevi_proto::unicode::trim_white_space(*expected_host_id);
    if (!want.empty() && want != w->host_id) return R(std::unexpect, host_identity_mismatch_text(want, w->host_id));
  }
  wevi_proto::event::WelcomeChecks checks;
  checks.relayed = start.via_relay;
  checks.endpoint = start.address;
  checks.verify_transcript = [&](std::string_view key, std::string_view sig) {
    return e2ee::verify_host_transcript_signature(key, start.transcript, sig);
  };
  checks.pin_host_key = [](std::string_view id, std::string_view key) -> std::expected<void, std::string> {
    auto r = e2ee::verify_or_pin_global_host_key(id, key);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto accepted = wevi_proto::event::accept_welcome(*w, checks);
  if (!accepted) return R(std::unexpect, std::move(accepted.error()));

  if (w->network_profile) {
    auto profile = *w->network_profile;
    profile.stun_servers = net_profile::active_network_profile().stun_servers;
    net_profile::apply_network_profile(std::move(profile), false);
  }
  if (accepted->ticket)
    store_reconnect_ticket(start.address, start.via_relay, w->host_id, *accepted->ticket, *start.clock);

  auto strand = asio::make_strand(ex);
  auto [packet_tx, q1] = rt::make_unbounded_queue<OutboundItem>(strand);
  auto [request_tx, q2] = rt::make_unbounded_queue<OutboundItem>(strand);
  auto [shutdown_tx, shutdown_rx] = rt::make_watch<bool>(false);
  auto time = std::make_shared<SessionTime>(start.clock, start.clock->now());
  auto pong = std::make_shared<PongSlot>();

  ClientIdentity id;
  id.endpoint_url = start.address;
  id.host_id = w->host_id;
  id.host_name = w->host_name;
  id.host_platform = w->host_platform;
  id.host_identity_pubkey_hex = w->host_identity_pubkey_hex;
  id.trusted_device_enrolled = w->trusted_device_enrolled;
  id.trust_asked = start.trust_asked;
  id.via_relay = start.via_relay;
  id.relay_kind = start.relay_kind;
  id.media_lanes_available = true;  // the transcript is the media secret
  id.connect_ms = start.connect_ms;
  auto reader_packet_tx = packet_tx;
  auto client = std::make_shared<WrpZivaraClient>(std::move(id), w->targets, std::move(packet_tx),
                                                  std::move(request_tx), std::move(shutdown_tx), *start.clock);
  std::optional<UdpStart> udp;
  if (accepted->udp) {
    auto shared = start.transport.stream ? udp_stream::client_udp_transport_of(*start.transport.stream) : nullptr;
    udp = start_udp_fast_path(ex, start.address, start.via_relay, *accepted->udp, shared.get());
  }
  if (udp) client->udp_fast = udp->endpoint;
  auto wire = std::make_shared<SendWire>(std::move(start.send), start.transport.stream);
  client->send_wire = wire;
  attach_session_tunnels(client, ex);
  // The transcript is the media secret of the lanes.
  std::size_t lanes = 1;
  if (start.via_relay) {
    std::optional<wevi_proto::cloud::RelayTransportCapabilities> caps;
    if (start.transport.relay_caps)
      if (auto c =
              wevi_proto::json::read_text<wevi_proto::cloud::RelayTransportCapabilities>(*start.transport.relay_caps))
        caps = std::move(*c);
    lanes = wevi_proto::cloud::media_lane_count(caps, net_profile::active_network_profile().relay_parallel_lanes);
  }
  client->frame_store->set_long_gap_wait(start.via_relay && lanes >= 2);
  auto stream = start.transport.stream;
  auto read_wait = std::make_shared<ReadWait>(strand);
  asio::co_spawn(strand,
                 writer_task(client, stream, std::move(wire), std::move(q1), std::move(q2), client->shutdown_signal(),
                             time, pong, client->input_fence, read_wait, start.write_no_progress),
                 asio::detached);
  if (udp) {
    const bool relay_lanes_mode = start.via_relay && lanes >= 2;
    asio::co_spawn(asio::make_strand(ex), keyframe_kick_task(client, client->shutdown_signal()), asio::detached);
    const UdpKeepaliveOptions ka{udp->opening_burst, udp->relay_bind, udp->first_socket_physical};
    asio::co_spawn(
        asio::make_strand(ex),
        udp_keepalive_task(client, udp->endpoint, time, client->shutdown_signal(), udp->endpoint->generation(), ka),
        asio::detached);
    asio::co_spawn(asio::make_strand(ex),
                   udp_receive_task(client, udp->endpoint, time, client->shutdown_signal(), udp->endpoint->generation(),
                                    relay_lanes_mode, std::move(udp->fast_rx)),
                   asio::detached);
  }
  if (start.via_relay) spawn_media_relay_lanes(ex, start.address, start.transcript, lanes, client, time);
  asio::co_spawn(strand, guard_reads(read_wait, stream, client->shutdown_signal()), asio::detached);
  asio::co_spawn(
      strand,
      reader_task(client, stream, std::move(start.transport), std::move(start.recv), client->shutdown_signal(),
                  std::move(reader_packet_tx), time, pong, client->input_fence, read_wait),
      asio::detached);
  return client;
}

}  // namespace wevi_zivara::client
