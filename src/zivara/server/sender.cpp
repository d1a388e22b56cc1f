#include "zivara/server/sender.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/ws/frame.hpp"

namespace wevi_zivara::server {

namespace {

std::size_t item_bytes(const ServerCtrlOutbound& item) {
  if (auto* j = std::get_if<CtrlJson>(&item)) return j->text.size();
  if (auto* p = std::get_if<CtrlPacket>(&item)) return p->bytes.size();
  return 0;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Frames of control messages queued together leave in one write, up to this size.
constexpr std::size_t kBatchBytes = 256 * 1024;
// The batch's buffer kept between writes: room for a file chunk's frame.
constexpr std::size_t kKeptBatchBytes = 1024 * 1024;

// Writes all of `buf`; false when the write fails or makes no progress for `stall`.
asio::awaitable<bool> write_with_stall_limit(ws::WsStream& stream, std::span<const std::uint8_t> buf,
                                             std::chrono::nanoseconds stall) {
  std::size_t done = 0;
  // A plain socket usually takes the whole buffer at once: try that first,
  // without a timer; only what it leaves waits under the stall limit.
  if (auto* t = stream.tcp()) {
    std::error_code ec;
    if (!t->non_blocking()) t->non_blocking(true, ec);
    if (!ec) done = t->write_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  }
  while (done < buf.size()) {
    auto r = co_await rt::with_timeout(stream.write_some(asio::buffer(buf.data() + done, buf.size() - done)),
                                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(stall));
    if (!r || !*r || **r == 0) co_return false;
    done += **r;
  }
  // Plain sockets have nothing to flush: no timer per write for them.
  if (!stream.udp() && !stream.metered()) co_return true;
  auto f =
      co_await rt::with_timeout(stream.flush(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(stall));
  co_return f && *f;
}

enum class WriteNow { all, part, failed };

class Writer {
 public:
  Writer(ws::WsStream& stream, SenderLink& link) : stream_(stream), link_(link) {}

  // Collects frames for one write.
  bool add_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    return ws::append_ws_frame(batch_, opcode, payload, link_.mask_frames);
  }
  // Sealed as `kind` once a cipher is installed; plain before.
  bool add_record(std::uint8_t kind, std::uint8_t plain_opcode, std::span<const std::uint8_t> data) {
    if (!cipher_) return add_frame(plain_opcode, data);
    if (!link_.mask_frames) {
      // Sealed straight into the batch behind its header: a file chunk's
      // record is not copied once more.
      const std::size_t at = batch_.size();
      add_binary_header(data.size() + e2ee::kRecordOverhead);
      if (cipher_->seal_append(kind, data, batch_)) return true;
      batch_.resize(at);
      return false;
    }
    if (!cipher_->seal_into(kind, data, sealed_)) return false;
    return add_frame(ws::opcode::binary, sealed_);
  }
  std::size_t batched() const { return batch_.size() - written_; }
  asio::awaitable<bool> write_batch() {
    auto write = write_with_stall_limit(stream_, std::span(batch_).subspan(written_), link_.write_stall_limit);
    const bool ok = co_await std::move(write);
    clear();
    co_return ok;
  }
  // What a plain socket takes of the batch without waiting; the rest stays
  // batched for `write_batch`.
  // Only the socket's descriptor is used, by a send that never blocks: the
  // terminal service's thread calls this too, beside the strand's reads.
  WriteNow write_batch_now() {
    const int fd = stream_.tcp()->native_handle();
    ssize_t n = 0;
    do {
      n = ::send(fd, batch_.data() + written_, batch_.size() - written_, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WriteNow::failed;
    if (n > 0) written_ += static_cast<std::size_t>(n);
    if (written_ < batch_.size()) return WriteNow::part;
    clear();
    return WriteNow::all;
  }

  asio::awaitable<bool> frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    if (!add_frame(opcode, payload)) co_return false;
    co_return co_await write_batch();
  }
  asio::awaitable<bool> record(std::uint8_t kind, std::uint8_t plain_opcode, std::span<const std::uint8_t> data) {
    // A large sealed record in an unmasked frame goes out from the seal buffer itself, after
    // the batch and its frame header: a picture is not copied once more, nor a batch buffer of
    // its size made for it.
    // The awaitables are made in statements of their own: g++ 12 mishandles the temporaries of
    // a call inside a co_await (the session's host died of it on its first picture).
    if (cipher_ && !link_.mask_frames && data.size() > kBatchBytes) {
      if (!cipher_->seal_into(kind, data, sealed_)) co_return false;
      add_binary_header(sealed_.size());
      auto header = write_batch();
      if (!co_await std::move(header)) co_return false;
      auto sealed = write_with_stall_limit(stream_, std::span<const std::uint8_t>(sealed_), link_.write_stall_limit);
      co_return co_await std::move(sealed);
    }
    if (!add_record(kind, plain_opcode, data)) co_return false;
    auto write = write_batch();
    co_return co_await std::move(write);
  }
  void install(e2ee::WrpE2eeHalfCipher c) { cipher_.emplace(std::move(c)); }
  bool sealing() const { return cipher_.has_value(); }

 private:
  // The header of an unmasked binary frame of `payload` bytes, which follow it.
  void add_binary_header(std::size_t payload) {
    const auto header = ws::encode_ws_header(ws::opcode::binary, payload, nullptr);
    batch_.insert(batch_.end(), header.bytes.data(), header.bytes.data() + header.size);
  }
  void clear() {
    batch_.clear();
    written_ = 0;
    // A large picture's buffer is not kept for the rest of the session; a
    // file chunk's is, so that each chunk does not take fresh pages.
    if (batch_.capacity() > kKeptBatchBytes) std::vector<std::uint8_t>().swap(batch_);
  }

  ws::WsStream& stream_;
  SenderLink& link_;
  std::optional<e2ee::WrpE2eeHalfCipher> cipher_;
  e2ee::Bytes sealed_;
  std::vector<std::uint8_t> batch_;
  std::size_t written_ = 0;  // bytes of batch_ already on the socket
};

// The next control item, its bytes no longer counted as queued.
std::optional<ServerCtrlOutbound> take_control(SenderLink& link) {
  auto item = link.control.try_pop();
  if (item) link.control_bytes -= item_bytes(*item);
  return item;
}

// The fast path as the sender sees it: the session's handle and the end of
// a suspension.
struct FastPathState {
  std::shared_ptr<udp_fast::HostUdpSessionHandle> handle;
  std::optional<rt::MonoTime> suspended_until;

  // A handle, no suspension in force, and the controller heard within 5 s.
  bool usable(const rt::Clock& clock) const {
    if (!handle) return false;
    if (suspended_until && clock.now() < *suspended_until) return false;
    return handle->is_active();
  }
};

// Video: as sealed fragments on the fast path when it is usable, else to the
// relay lanes when they are up and take it within the hand-off limit, else
// on the session stream.
asio::awaitable<bool> send_video(Writer& w, SenderLink& link, FastPathState& fast, ServerVideoOutbound v) {
  if (!v.packet) co_return true;
  const auto start = std::chrono::steady_clock::now();
  if (fast.usable(*link.clock)) {
    if (v.rtx_bitrate_bps != 0) fast.handle->update_rtx_bitrate_bps(v.rtx_bitrate_bps);
    auto send = fast.handle->try_send_video_frame_with_fec(v.frame_seq, v.packet, v.fec_group);
    if (co_await std::move(send)) {
      link.flush.push({v.frame_seq, v.packet->size(), std::chrono::nanoseconds(0)});
      co_return true;
    }
  }
  if (link.ready_lanes.load() > 0 && link.lanes) {
    auto r = co_await rt::with_timeout(link.lanes->async_send(std::error_code{}, LaneItem{v.frame_seq, v.packet},
                                                              asio::experimental::as_tuple(asio::use_awaitable)),
                                       kLaneHandOffLimit);
    if (r && !std::get<0>(*r)) co_return true;
  }
  if (!co_await w.record(e2ee::kRecordKindPacket, ws::opcode::binary, *v.packet)) co_return false;
  link.flush.push({v.frame_seq, v.packet->size(), std::chrono::steady_clock::now() - start});
  co_return true;
}

// Audio: one sealed datagram (type 12) when the fast path is usable and the
// packet fits one, else a packet on the session stream.
asio::awaitable<bool> send_audio(Writer& w, SenderLink& link, FastPathState& fast, const CtrlAudio& a) {
  if (!a.data) co_return true;
  const auto& data = *a.data;
  if (!data.empty() && data.size() <= kMaxUdpAudioBytes && fast.usable(*link.clock)) {
    const auto& slot = fast.handle->slot();
    if (auto to = slot->peer_now()) {
      if (auto d = slot->cipher->seal_datagram(udp_fast::kTypeAudio, udp_fast::kChannelHost, data)) {
        auto send = fast.handle->mux()->send_datagram(*d, *to);
        if (co_await std::move(send)) co_return true;
      }
    }
  }
  co_return co_await w.record(e2ee::kRecordKindPacket, ws::opcode::binary, data);
}

}  // namespace

struct SenderWire {
  SenderWire(std::shared_ptr<ws::WsStream> s, SenderLink& link) : stream(std::move(s)), w(*stream, link) {}
  std::shared_ptr<ws::WsStream> stream;
  Writer w;
  FastPathState fast;
  std::optional<ServerCtrlOutbound> held;  // taken while batching, not yet sent
  // Callbacks of messages written inline whose bytes are not all out yet.
  std::vector<std::function<void()>> unsent;
  bool parked = false;  // the sender waits for its wake with nothing in hand
  bool failed = false;  // an inline write failed: the sender ends
};

SenderLink::~SenderLink() = default;

void SenderLink::write_control_now() {
  if (!wire) {
    sender_wake->notify();
    return;
  }
  auto& st = *wire;
  if (!st.parked || st.held || st.failed || st.w.batched() || finished.load() || !st.stream->tcp()) {
    sender_wake->notify();  // for what was queued without a wake
    return;
  }
  std::vector<std::function<void()>> sent;
  bool ok = true;
  while (ok && st.w.batched() < kBatchBytes) {
    auto item = take_control(*this);
    if (!item) break;
    if (auto* j = std::get_if<CtrlJson>(&*item)) {
      ok = st.w.add_record(e2ee::kRecordKindJson, ws::opcode::text, as_bytes(j->text));
      if (j->on_sent) sent.push_back(std::move(j->on_sent));
    } else if (auto* p = std::get_if<CtrlPacket>(&*item)) {
      ok = st.w.add_record(e2ee::kRecordKindPacket, ws::opcode::binary, p->bytes);
    } else if (auto* pong = std::get_if<CtrlPong>(&*item)) {
      ok = st.w.add_frame(ws::opcode::pong, pong->data);
    } else if (auto* h = std::get_if<CtrlHandshakeAccept>(&*item)) {
      // The accept frame goes out in the clear; what follows it is sealed.
      st.w.install(std::move(h->send));
      ok = st.w.add_frame(ws::opcode::binary, h->accept_frame);
    } else {
      st.held = std::move(item);
      break;
    }
  }
  if (ok && st.w.batched()) {
    switch (st.w.write_batch_now()) {
      case WriteNow::all:
        for (auto& f : sent) f();
        break;
      case WriteNow::part:
        st.unsent = std::move(sent);
        break;
      case WriteNow::failed:
        ok = false;
        break;
    }
  }
  if (!ok) st.failed = true;
  // The rest (past the batch bound, another kind, a partial write) is the sender's.
  if (st.held || st.w.batched() || st.failed || control.size() > 0) sender_wake->notify();
}

bool SenderLink::write_packets_now(const std::function<std::optional<std::vector<std::uint8_t>>()>& next) {
  std::lock_guard lock(direct_mutex_);
  if (loop_busy_ || !wire) return false;
  auto& st = *wire;
  if (!st.parked || st.held || st.failed || st.w.batched() || !st.w.sealing() || finished.load() || !st.stream->tcp() ||
      control.size() > 0)
    return false;
  bool ok = true;
  while (ok && st.w.batched() < kBatchBytes) {
    auto packet = next();
    if (!packet) break;
    ok = st.w.add_record(e2ee::kRecordKindPacket, ws::opcode::binary, *packet);
  }
  if (ok && st.w.batched()) ok = st.w.write_batch_now() != WriteNow::failed;
  if (!ok) st.failed = true;
  if (st.w.batched() || st.failed) sender_wake->notify();
  return true;
}

void SenderLink::park_sender(bool parked) {
  std::lock_guard lock(direct_mutex_);
  wire->parked = parked;
}

void SenderLink::set_loop_busy(bool busy) {
  std::lock_guard lock(direct_mutex_);
  loop_busy_ = busy;
}

SenderLink::SenderLink(asio::any_io_executor ex, std::shared_ptr<Wake> loop)
    : sender_wake(std::make_shared<Wake>(ex)),
      loop_wake(loop),
      control(sender_wake),
      video(sender_wake, 4),
      flush(loop),
      lanes(std::make_shared<LaneChannel>(ex, 8)) {}

bool SenderLink::queue(ServerCtrlOutbound item, bool wake) {
  const auto n = item_bytes(item);
  control_bytes += n;
  if (control.push(std::move(item), wake)) return true;
  control_bytes -= n;
  return false;
}

void shutdown_stream(ws::WsStream& stream) {
  std::error_code ec;
  if (auto* t = stream.tcp()) {
    t->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    t->close(ec);
  } else if (auto* t = stream.tls()) {
    t->lowest_layer().close(ec);
  } else if (auto* u = stream.udp()) {
    if (*u) (*u)->shutdown();
  } else if (auto* m = stream.metered()) {
    if (m->inner) shutdown_stream(*m->inner);
  }
}

asio::awaitable<void> run_media_sender(std::shared_ptr<ws::WsStream> stream, std::shared_ptr<SenderLink> link) {
  link->wire = std::make_unique<SenderWire>(std::move(stream), *link);
  auto& st = *link->wire;
  auto& w = st.w;
  auto& fast = st.fast;
  auto& held = st.held;
  for (;;) {
    if (st.failed) break;
    if (w.batched()) {
      // The rest of an inline write, under the stall limit.
      if (!co_await w.write_batch()) break;
      for (auto& f : std::exchange(st.unsent, {})) f();
      continue;
    }
    if (auto item = held ? std::exchange(held, std::nullopt) : take_control(*link)) {
      bool ok = true;
      bool close = false;
      if (auto* h = std::get_if<CtrlHandshakeAccept>(&*item)) {
        w.install(std::move(h->send));
        ok = co_await w.frame(ws::opcode::binary, h->accept_frame);
      } else if (auto* f = std::get_if<CtrlSetFastPath>(&*item)) {
        fast.handle = std::move(f->handle);
      } else if (auto* hold = std::get_if<CtrlSuspendFastPath>(&*item)) {
        fast.suspended_until = link->clock->now() + hold->hold;
      } else if (auto* j = std::get_if<CtrlJson>(&*item)) {
        // Callbacks of the batched messages run once their bytes are written.
        std::vector<std::function<void()>> sent;
        if (j->on_sent) sent.push_back(std::move(j->on_sent));
        ok = w.add_record(e2ee::kRecordKindJson, ws::opcode::text, as_bytes(j->text));
        while (ok && w.batched() < kBatchBytes && (held = take_control(*link))) {
          auto* next = std::get_if<CtrlJson>(&*held);
          if (!next) break;
          ok = w.add_record(e2ee::kRecordKindJson, ws::opcode::text, as_bytes(next->text));
          if (next->on_sent) sent.push_back(std::move(next->on_sent));
          held.reset();
        }
        if (ok) ok = co_await w.write_batch();
        if (ok)
          for (auto& f : sent) f();
      } else if (auto* p = std::get_if<CtrlPacket>(&*item)) {
        ok = co_await w.record(e2ee::kRecordKindPacket, ws::opcode::binary, p->bytes);
      } else if (auto* a = std::get_if<CtrlAudio>(&*item)) {
        ok = co_await send_audio(w, *link, fast, *a);
      } else if (auto* pong = std::get_if<CtrlPong>(&*item)) {
        ok = co_await w.frame(ws::opcode::pong, pong->data);
      } else {
        link->lanes->close();
        co_await w.frame(ws::opcode::close, {});
        close = true;
      }
      if (!ok || close) break;
      continue;
    }
    if (link->control.finished()) break;
    if (auto v = link->video.try_pop()) {
      if (!co_await send_video(w, *link, fast, std::move(*v))) break;
      continue;
    }
    if (link->video.finished()) break;
    link->park_sender(true);
    co_await link->sender_wake->wait();
    link->park_sender(false);
  }
  fast.handle.reset();  // the session's UDP registration ends with the sender
  link->finished = true;
  link->control.close();
  link->video.close();
  link->lanes->close();
  link->flush.close();
  link->loop_wake->notify();
}

}  // namespace wevi_zivara::server
