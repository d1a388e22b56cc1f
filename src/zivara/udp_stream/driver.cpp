#include "zivara/udp_stream/driver.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace wevi_zivara::udp_stream {

namespace {
std::uint8_t saturating_inc(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }
}  // namespace

std::chrono::milliseconds retransmit_timeout(std::uint8_t retries) {
  return std::min(std::chrono::milliseconds(32 << std::min<int>(retries, 4)), std::chrono::milliseconds(360));
}

StreamDriverCore::StreamDriverCore(std::uint64_t stream_id, std::uint8_t direction, bool connected, SharedPeer peer,
                                   SharedRecord record, Send send, rt::MonoTime now)
    : id_(stream_id),
      dir_(direction),
      connected_(connected),
      peer_(std::move(peer)),
      record_(std::move(record)),
      send_(std::move(send)),
      last_received_(now),
      last_sent_(now) {}

std::uint32_t StreamDriverCore::sack_bits() const {
  std::uint32_t bits = 0;
  for (std::uint32_t i = 0; i < 32; ++i)
    if (ooo_.contains(next_expected_ + 1 + i)) bits |= 1u << i;
  return bits;
}

void StreamDriverCore::send_data(const SentSeg& s, std::uint32_t sack) {
  send_(encode_data_packet(dir_, id_, s.seq, next_expected_, sack, s.payload));
}

void StreamDriverCore::send_ack(rt::MonoTime now) {
  send_(encode_ack_packet(dir_, id_, next_send_, next_expected_, sack_bits()));
  last_sent_ = now;
}

void StreamDriverCore::send_fin(rt::MonoTime now) {
  send_(encode_fin_packet(dir_, id_, next_send_));
  last_sent_ = now;
}

bool StreamDriverCore::pump(rt::MonoTime now) {
  if (ended_) return true;
  bool closed = false, queue_empty = false;
  (void)record_->with([&](StreamIoShared& s) {
    // A stored segment that waited for room in the read buffer: the peer
    // holds it as selectively acknowledged and never sends it again.
    if (ooo_.contains(next_expected_)) {
      const auto before = next_expected_;
      deliver_stored(s);
      if (next_expected_ != before) {
        ack_pending_ = true;
        s.wake_reader();
      }
    }
    bool took = false;
    while (inflight_.size() < kMaxInFlight && !s.write_q.empty()) {
      SentSeg seg;
      seg.payload.resize(std::min(kMaxPayloadSent, s.write_q.size()));
      s.write_q.take(seg.payload);
      seg.seq = next_send_++;
      seg.first_sent = seg.last_sent = now;
      send_data(seg, sack_bits());
      last_sent_ = now;
      ack_pending_ = false;
      inflight_.push_back(std::move(seg));
      took = true;
    }
    if (took) s.wake_writer();
    if (s.write_finished && s.write_q.empty() && inflight_.empty() && !fin_sent_) {
      send_fin(now);
      fin_sent_ = true;
      fin_first_ = fin_last_ = now;
    }
    closed = s.closed;
    queue_empty = s.write_q.empty();
  });
  if (closed && queue_empty && fin_sent_ && peer_fin_) {
    finish(std::nullopt);
    return true;
  }
  if (ack_pending_) {
    ack_pending_ = false;
    send_ack(now);
  }
  if (fin_sent_ && inflight_.empty() && peer_fin_ && seq_diff(*peer_fin_, next_expected_) <= 0) {
    finish(std::nullopt);
    return true;
  }
  return false;
}

void StreamDriverCore::follow(const udp::endpoint& from) {
  if (connected_) return;
  (void)peer_->with([&](udp::endpoint& p) { p = from; });
}

void StreamDriverCore::process_ack(std::uint32_t ack, std::uint32_t sack, rt::MonoTime now) {
  if (seq_diff(ack, next_send_) > 0) return;
  while (!inflight_.empty() && seq_before(inflight_.front().seq, ack)) inflight_.pop_front();
  bool marked = false;
  std::uint32_t highest = 0;
  for (auto& s : inflight_) {
    const std::uint32_t d = s.seq - ack;
    if (d >= 1 && d <= 32 && (sack >> (d - 1)) & 1u) {
      s.sacked = true;
      if (!marked || seq_before(highest, s.seq)) highest = s.seq;
      marked = true;
    }
  }
  if (!marked) return;
  std::optional<std::uint32_t> bits;
  for (auto& s : inflight_) {
    if (s.sacked || !seq_before(s.seq, highest)) continue;
    s.skips = saturating_inc(s.skips);
    if (s.skips >= 2 && now - s.last_sent >= kFastRetransmitGap) {
      if (!bits) bits = sack_bits();
      send_data(s, *bits);
      s.last_sent = now;
      s.skips = 0;
    }
  }
}

void StreamDriverCore::on_data(const udp::endpoint& from, DataEvent& d, rt::MonoTime now) {
  process_ack(d.ack, d.sack, now);
  ack_pending_ = true;
  const std::int32_t ahead = seq_diff(d.seq, next_expected_);
  if (ahead == 0) {
    follow(from);
    (void)record_->with([&](StreamIoShared& s) {
      // Released: nobody reads any more, so the bytes are taken and dropped.
      const bool discard = s.closed;
      if (!discard && s.read_buf.size() + d.payload.size() > kReadBufferLimit) return;
      if (!discard) s.read_buf.append(d.payload);
      ooo_.erase(next_expected_);
      ++next_expected_;
      deliver_stored(s);
      s.wake_reader();
    });
  } else if (ahead >= 1 && ahead <= static_cast<std::int32_t>(kMaxOutOfOrder) && ooo_.size() < kMaxOutOfOrder) {
    follow(from);
    ooo_.try_emplace(d.seq, std::move(d.payload));
  }
}

void StreamDriverCore::deliver_stored(StreamIoShared& s) {
  const bool discard = s.closed;
  for (auto it = ooo_.find(next_expected_); it != ooo_.end(); it = ooo_.find(next_expected_)) {
    if (!discard && s.read_buf.size() + it->second.size() > kReadBufferLimit) break;
    if (!discard) s.read_buf.append(it->second);
    ooo_.erase(it);
    ++next_expected_;
  }
  if (peer_fin_ && seq_diff(*peer_fin_, next_expected_) <= 0) s.end_of_input = true;
}

void StreamDriverCore::on_fin(std::uint32_t seq) {
  peer_fin_ = seq;
  ack_pending_ = true;
  if (seq_diff(seq, next_expected_) <= 0) {
    (void)record_->with([](StreamIoShared& s) {
      s.end_of_input = true;
      s.wake_reader();
    });
  }
}

void StreamDriverCore::on_event(const udp::endpoint& from, InboundSegEvent ev, rt::MonoTime now) {
  if (ended_) return;
  last_received_ = now;
  if (auto* a = std::get_if<AckEvent>(&ev)) {
    if (seq_diff(a->ack, next_send_) <= 0) follow(from);
    process_ack(a->ack, a->sack, now);
  } else if (auto* d = std::get_if<DataEvent>(&ev)) {
    on_data(from, *d, now);
  } else {
    on_fin(std::get<FinEvent>(ev).seq);
  }
}

bool StreamDriverCore::on_tick(rt::MonoTime now) {
  if (ended_) return true;
  if (now - last_received_ >= kSilenceLimit) {
    finish(kTimedOutText);
    return true;
  }
  const std::uint32_t bits = sack_bits();
  for (auto& s : inflight_) {
    if (s.sacked) continue;
    if (now - s.first_sent >= kRetransmitLimit) {
      finish(kRetransmitLimitText);
      return true;
    }
    if (now - s.last_sent >= retransmit_timeout(s.retries)) {
      send_data(s, bits);
      s.last_sent = now;
      last_sent_ = now;
      s.retries = saturating_inc(s.retries);
    }
  }
  if (fin_sent_ && !peer_fin_) {
    if (now - fin_first_ >= kRetransmitLimit) {
      finish(kRetransmitLimitText);
      return true;
    }
    if (now - fin_last_ >= retransmit_timeout(fin_retries_)) {
      send_fin(now);
      fin_last_ = now;
      fin_retries_ = saturating_inc(fin_retries_);
    }
  }
  if (now - last_sent_ >= kKeepAlive) send_ack(now);
  return false;
}

void StreamDriverCore::finish(std::optional<std::string> error) {
  if (ended_) return;
  ended_ = true;
  (void)record_->with([&](StreamIoShared& s) {
    s.end_of_input = true;
    s.driver_done = true;
    if (error) s.error = std::move(error);
    s.wake_reader();
    s.wake_writer();
  });
  inflight_.clear();
  ooo_.clear();
}

void send_segment(udp::socket& socket, bool connected, const SharedPeer& peer, ByteView d) {
  const int fd = socket.native_handle();
  if (connected) {
    (void)::send(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  auto to = peer->with([](const udp::endpoint& p) { return p; });
  if (!to) return;
  if (::sendto(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to->data(), static_cast<socklen_t>(to->size())) < 0)
    (void)::send(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

namespace {

struct TickState {
  std::atomic<bool> due{true};  // the first tick is due at once
  std::atomic<bool> done{false};
};

asio::awaitable<void> run_ticker(std::shared_ptr<TickState> t, std::shared_ptr<WakeSignal> signal) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!t->done.load()) {
    timer.expires_after(kTickInterval);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (t->done.load()) break;
    t->due.store(true);
    signal->notify();
  }
}

asio::awaitable<void> run_driver(DriverParams p) {
  const rt::Clock& clock = p.clock ? *p.clock : rt::system_clock();
  auto socket = p.socket;
  const bool connected = p.connected;
  auto peer = p.peer;
  StreamDriverCore core(
      p.stream_id, p.direction, p.connected, p.peer, p.record,
      [socket, connected, peer](ByteView d) { send_segment(*socket, connected, peer, d); }, clock.now());
  auto tick = std::make_shared<TickState>();
  asio::co_spawn(co_await asio::this_coro::executor, run_ticker(tick, p.signal), asio::detached);
  for (;;) {
    if (core.pump(clock.now())) break;
    if (auto item = p.inbox->try_pop()) {
      core.on_event(item->first, std::move(item->second), clock.now());
      continue;
    }
    if (p.inbox->finished()) {
      core.finish(std::nullopt);
      break;
    }
    if (tick->due.exchange(false)) {
      if (core.on_tick(clock.now())) break;
      continue;
    }
    co_await p.signal->wait();
  }
  tick->done.store(true);
  p.inbox->close_receiving();
  if (p.on_end) p.on_end();
}

}  // namespace

void spawn_stream_driver(DriverParams p) {
  auto ex = p.socket->get_executor();
  asio::co_spawn(ex, run_driver(std::move(p)), asio::detached);
}

}  // namespace wevi_zivara::udp_stream
