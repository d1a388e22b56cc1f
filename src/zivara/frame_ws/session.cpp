#include "zivara/frame_ws/session.hpp"

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "proto/wire/bytes.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/inbound_media.hpp"
#include "zivara/media/still_encoders.hpp"
#include "zivara/rt/queue.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::frame_ws {

namespace {

using client::WrpZivaraClient;
using ClientPtr = std::shared_ptr<WrpZivaraClient>;
using asio::ip::tcp;

// The 4 s bound of one write call that had to wait: a timer that cancels
// that write alone. Cheaper than a timed group per call, which a socket
// that keeps filling would pay for every few units.
struct WriteDeadline {
  asio::cancellation_signal signal;
  bool fired = false;
};

// Writes every byte of `pieces` (consumed as it goes) in gathered write
// calls, each bounded by 4 s. A call that the socket takes at once costs no
// timer. Runs on the socket's strand.
asio::awaitable<rt::IoResult<void>> write_bounded(tcp::socket& s, std::span<asio::const_buffer> pieces) {
  auto drop_written = [&pieces] {
    while (!pieces.empty() && pieces.front().size() == 0) pieces = pieces.subspan(1);
  };
  drop_written();
  while (!pieces.empty()) {
    std::error_code ec;
    std::size_t n = s.write_some(pieces, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto deadline = std::make_shared<WriteDeadline>();
      asio::steady_timer timer(co_await asio::this_coro::executor, kWriteCallLimit);
      timer.async_wait([deadline](std::error_code e) {
        if (e) return;
        deadline->fired = true;
        deadline->signal.emit(asio::cancellation_type::terminal);
      });
      auto op = s.async_write_some(pieces, asio::bind_cancellation_slot(deadline->signal.slot(), rt::kAsTuple));
      std::tie(ec, n) = co_await std::move(op);
      timer.cancel();
      if (ec && deadline->fired) co_return rt::io_fail(rt::IoErrorKind::timed_out, "ws loopback write timeout");
    }
    if (ec) co_return rt::io_fail(ec);
    if (n == 0) co_return rt::io_fail(rt::IoErrorKind::other, "ws write_vectored returned 0");
    for (auto& piece : pieces) {
      const std::size_t taken = std::min(n, piece.size());
      piece += taken;
      n -= taken;
      if (n == 0) break;
    }
    drop_written();
  }
  co_return rt::IoResult<void>{};
}

// One final binary message whose payload is `parts` in order: its header
// and the parts go out side by side, nothing is copied.
template <std::size_t N>
asio::awaitable<rt::IoResult<void>> send_binary_parts(tcp::socket& w,
                                                      std::array<std::span<const std::uint8_t>, N> parts) {
  std::size_t len = 0;
  for (const auto& p : parts) len += p.size();
  std::array<std::uint8_t, 10> header{};
  std::array<asio::const_buffer, N + 1> pieces{};
  pieces[0] = asio::buffer(header.data(), binary_frame_header(len, header));
  for (std::size_t i = 0; i < N; ++i) pieces[i + 1] = asio::buffer(parts[i].data(), parts[i].size());
  auto op = write_bounded(w, pieces);
  co_return co_await std::move(op);
}

ClientPtr replacement(const client::ClientRegistry& registry, const std::string& host_id, const ClientPtr& current) {
  auto found = registry.find(host_id);
  if (!found || !*found || found->get() == current.get() || !(*found)->is_connected()) return nullptr;
  return std::move(*found);
}

// What starts the writer's next pass before its interval is over: the
// reader and the client's notifications poke it. Used on the strand only.
// A poke while a pass runs is kept for the next wait, which then returns
// at once; one while the writer waits cancels its timer.
struct Wake {
  explicit Wake(asio::any_io_executor ex) : timer(std::move(ex)) {}
  void poke() {
    pending = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool pending = false;
};

// Pokes the writer on every change of one of the client's watches, until
// the watch's sender is gone or the forwarders are stopped; `stop` outlives
// the wait bound to it.
using Stops = std::array<asio::cancellation_signal, 3>;
template <class T>
asio::awaitable<void> forward_changes(rt::WatchReceiver<T> rx, std::shared_ptr<Wake> wake,
                                      std::shared_ptr<Stops> stop) {
  (void)stop;
  for (;;) {
    // Not `while (co_await ...)`: g++ 12 miscompiles that coroutine.
    const bool changed = co_await rx.changed();
    if (!changed) co_return;
    wake->poke();
  }
}

// The control queue: filled by the reader, emptied by the writer.
struct ControlQueue : ControlFrames {
  ControlQueue(asio::any_io_executor ex, std::shared_ptr<Wake> w)
      : state(std::make_shared<rt::QueueState<Bytes>>(ex)), tx(state), rx(state), wake(std::move(w)) {}
  ControlPush push(Bytes frame) override {
    if (!tx || tx->is_closed()) return ControlPush::closed;
    if (state->size() >= kMaxControlFrames) return ControlPush::full;
    if (!tx->push(std::move(frame))) return ControlPush::closed;
    wake->poke();
    return ControlPush::queued;
  }
  std::shared_ptr<rt::QueueState<Bytes>> state;
  std::optional<rt::QueueSender<Bytes>> tx;  // the reader's; reset when it stops
  rt::QueueReceiver<Bytes> rx;
  std::shared_ptr<Wake> wake;
};

struct ClientSink : ClientFrameSink {
  void input(const wevi_proto::wire::WrpInputPacket& p) override { (void)client->send_input_now(p); }
  void video_ack(const wevi_proto::wire::VideoFrameAck& a) override { (void)client->send_video_ack(a); }
  ClientPtr client;
};

struct Shared {
  std::shared_ptr<tcp::socket> socket;
  std::string host_id;
  std::shared_ptr<client::ClientRegistry> registry;
  std::shared_ptr<Wake> wake;
  std::shared_ptr<ControlQueue> control;
  bool reader_closed = false;
};

asio::awaitable<void> reader_task(std::shared_ptr<Shared> sh, Bytes buf, ClientPtr c) {
  ClientSink sink;
  sink.client = std::move(c);
  bool go_on = buf.empty() || drain_decoded_client_frames(buf, sink, *sh->control);
  std::array<std::uint8_t, 2048> area{};
  std::uint8_t pass_counter = 0;
  while (go_on) {
    auto [ec, n] = co_await sh->socket->async_read_some(asio::buffer(area), rt::kAsTuple);
    if (ec || n == 0) break;
    ++pass_counter;
    if (!sink.client->is_connected() || pass_counter % 8 == 0)
      if (auto r = replacement(*sh->registry, sh->host_id, sink.client)) sink.client = std::move(r);
    buf.insert(buf.end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
    go_on = drain_decoded_client_frames(buf, sink, *sh->control);
  }
  sh->reader_closed = true;
  sh->control->tx.reset();
  sh->wake->poke();
}

struct CursorMessage {
  std::array<std::uint8_t, 7> bytes{};
};

class Writer {
 public:
  Writer(std::shared_ptr<Shared> sh, ClientPtr c, asio::any_io_executor ex, const rt::Clock& clock)
      : sh_(std::move(sh)), ex_(std::move(ex)), clock_(clock) {
    adopt(std::move(c));
  }
  ~Writer() { stop_forwarders(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  asio::awaitable<void> run() {
    for (;;) {
      if (sh_->reader_closed) {
        // A close reply the reader queued still goes out: the web view
        // learns that its close was taken.
        (void)co_await write_control();
        co_return;
      }
      if (!co_await write_control()) co_return;
      ++pass_counter_;
      if (!client_->is_connected() || pass_counter_ % 8 == 0)
        if (auto r = replacement(*sh_->registry, sh_->host_id, client_)) adopt(std::move(r));
      if (!co_await audio_step()) co_return;
      if (!co_await cursor_step()) co_return;
      if (const auto epoch = client_->frame_store->reset_epoch(); epoch != seen_resubscribe_count_) {
        seen_resubscribe_count_ = epoch;
        last_sent_seq_ = 0;
        shown_.reset();
      }
      if (!co_await video_step()) co_return;
      if (!client_->is_connected() && replacement(*sh_->registry, sh_->host_id, client_)) continue;
      co_await wait();
    }
  }

 private:
  // Session start and each switch: fresh subscriptions and sequences, and
  // the bootstrap key-frame request when the store has nothing to start from.
  void adopt(ClientPtr c) {
    client_ = std::move(c);
    watch_client();
    last_sent_seq_ = 0;
    shown_.reset();
    seen_resubscribe_count_ = client_->frame_store->reset_epoch();
    audio_cursor_ = 0;
    last_cursor_.reset();
    if (client_->is_stream_subscribed() && client_->frame_store->needs_bootstrap_keyframe()) request_keyframe(0);
  }
  // The client's frame and audio notifications and its shutdown flag wake
  // the writer; a switch stops the old client's forwarders first.
  void watch_client() {
    stop_forwarders();
    stops_ = std::make_shared<Stops>();
    forward(client_->frame_store->frame_signal(), (*stops_)[0]);
    forward(client_->audio_changes(), (*stops_)[1]);
    forward(client_->shutdown_signal(), (*stops_)[2]);
  }
  template <class T>
  void forward(rt::WatchReceiver<T> rx, asio::cancellation_signal& stop) {
    asio::co_spawn(ex_, forward_changes(std::move(rx), sh_->wake, stops_),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
  }
  void stop_forwarders() {
    if (!stops_) return;
    for (auto& stop : *stops_) stop.emit(asio::cancellation_type::terminal);
    stops_.reset();
  }
  void request_keyframe(std::uint8_t flags) {
    (void)client_->request_keyframe_with_flags(flags);
    last_keyframe_request_at_ = clock_.now();
  }
  bool spaced(std::chrono::milliseconds gap) const { return clock_.now() - last_keyframe_request_at_ >= gap; }

  asio::awaitable<bool> send(std::span<const std::uint8_t> payload) {
    auto op = send_binary_ws_frame(*sh_->socket, payload);
    auto r = co_await std::move(op);
    co_return r.has_value();
  }
  // An H.264 packet: the store's head and the unit's shared bytes.
  asio::awaitable<bool> send_unit(const client::EncodedH264Frame& unit) {
    const auto head = client::LatestZivaraFrameStore::magic_h264_head(unit);
    std::span<const std::uint8_t> data;
    if (unit.data) data = *unit.data;
    auto op = send_binary_parts<2>(*sh_->socket, {head, data});
    auto r = co_await std::move(op);
    co_return r.has_value();
  }
  // A still packet: its head and the store's shared pixels.
  asio::awaitable<bool> send_still(const client::DecodedZivaraFrame& still) {
    const auto head = client::LatestZivaraFrameStore::still_head(still);
    auto op = send_binary_parts<2>(*sh_->socket, {head, *still.rgba});
    auto r = co_await std::move(op);
    co_return r.has_value();
  }
  // Every queued control frame; false to end (write failed or close written).
  asio::awaitable<bool> write_control() {
    while (auto frame = sh_->control->rx.try_pop()) {
      std::array<asio::const_buffer, 1> whole{asio::buffer(*frame)};
      auto op = write_bounded(*sh_->socket, whole);
      auto r = co_await std::move(op);
      if (!r || (*frame)[0] == 0x88) co_return false;
    }
    co_return true;
  }
  asio::awaitable<bool> audio_step() {
    auto [cursor, packets] = client::drain_audio_packets(*client_, audio_cursor_);
    audio_cursor_ = cursor;
    for (const auto& p : packets)
      if (!co_await send(*p)) co_return false;
    co_return true;
  }
  asio::awaitable<bool> cursor_step() {
    const auto state = client_->cursor_state.read([](const client::CursorState& s) { return s; })
                           .value_or(client::CursorState{0, 0, 0, true});
    CursorMessage m;
    m.bytes = {0x08,
               state.shape,
               static_cast<std::uint8_t>(state.visible ? 1 : 0),
               static_cast<std::uint8_t>(state.x),
               static_cast<std::uint8_t>(state.x >> 8),
               static_cast<std::uint8_t>(state.y),
               static_cast<std::uint8_t>(state.y >> 8)};
    if (last_cursor_ && last_cursor_->bytes == m.bytes) co_return true;
    if (!co_await send(m.bytes)) co_return false;
    last_cursor_ = m;
    co_return true;
  }
  // The newest still, as the part that changed since the still the web view has when that part
  // is at most half the picture or one colour (a small change, or a fill, costs the web view a
  // small message); a larger box as the tiles in it that differ ("RECS") when those are at most
  // half the picture beside their one-colour ones (a video in a window, most of whose pixels
  // stay); else whole.
  asio::awaitable<bool> still_step(const client::LatestZivaraFrameStore& store) {
    const auto still = store.still_after(last_sent_seq_);
    if (!still) co_return true;
    const bool over_shown =
        shown_ && shown_->seq == last_sent_seq_ && shown_->width == still->width && shown_->height == still->height;
    const auto box = over_shown ? changed_box(*shown_->rgba, *still->rgba, still->width, still->height) : ChangedBox{};
    const std::uint64_t half = std::uint64_t{still->width} * still->height / 2;
    // Looked at once: a box of one colour is read to its end (a screen filled with a colour).
    const bool large = over_shown && box.area() > half;
    const bool large_fill = large && box_is_one_colour(*still->rgba, still->width, box);
    std::vector<ChangedBox> tiles;
    if (large && !large_fill) {
      tiles = server::differing_tiles(*shown_->rgba, *still->rgba, still->width, still->height, std::span(&box, 1));
      std::uint64_t area = 0;
      for (const auto& t : tiles)
        if (!box_is_one_colour(*still->rgba, still->width, t)) area += t.area();
      if (area > half) tiles.clear();
    }
    if (!tiles.empty()) {
      if (!co_await send(encode_rects_message(*still->rgba, still->width, still->height, still->seq, tiles)))
        co_return false;
    } else if (over_shown && (!large || large_fill)) {
      if (!co_await send(encode_rect_message(*still->rgba, still->width, still->height, still->seq, box)))
        co_return false;
    } else if (!co_await send_still(*still)) {
      co_return false;
    }
    last_sent_seq_ = still->seq;
    shown_ = still;
    co_return true;
  }
  asio::awaitable<bool> video_step() {
    auto& store = *client_->frame_store;
    if (!store.has_h264_frames()) co_return co_await still_step(store);
    shown_.reset();
    H264Burst burst(store, last_sent_seq_);
    while (auto next = burst.next()) {
      if (!co_await send_unit(*next)) co_return false;
      last_sent_seq_ = next->seq;
    }
    if (burst.end() == H264Burst::End::gap && spaced(kGapKeyframeSpacing))
      request_keyframe(last_sent_seq_ != 0 ? 2 : 0);
    if (burst.end() == H264Burst::End::drained && last_sent_seq_ == 0 && client_->is_stream_subscribed() &&
        spaced(kEmptyKeyframeSpacing))
      request_keyframe(0);
    co_return true;
  }

  // Until a poke or the pass interval, whichever comes first.
  asio::awaitable<void> wait() {
    auto& wake = *sh_->wake;
    if (std::exchange(wake.pending, false)) co_return;
    wake.timer.expires_after(client_->frame_store->has_ready_h264_after(last_sent_seq_) ? kReadyWait : kIdleWait);
    (void)co_await wake.timer.async_wait(rt::kAsTuple);
    wake.pending = false;
  }

  std::shared_ptr<Shared> sh_;
  asio::any_io_executor ex_;
  const rt::Clock& clock_;
  ClientPtr client_;
  std::shared_ptr<Stops> stops_;
  std::uint32_t last_sent_seq_ = 0;
  std::optional<client::DecodedZivaraFrame> shown_;  // the still the web view was sent last
  std::uint64_t seen_resubscribe_count_ = 0;
  std::uint32_t audio_cursor_ = 0;
  std::optional<CursorMessage> last_cursor_;
  rt::MonoTime last_keyframe_request_at_ = clock_.now() - std::chrono::seconds(5);
  std::uint8_t pass_counter_ = 0;
};

}  // namespace

std::optional<client::EncodedH264Frame> H264Burst::next() {
  if (end_ != End::open) return std::nullopt;
  if (units_ == kBurstUnits || bytes_ >= kBurstBytes) {
    end_ = End::full;
    return std::nullopt;
  }
  auto n = store_.next_h264_unit(after_);
  if (n.request_keyframe || !n.unit) {
    end_ = n.request_keyframe ? End::gap : End::drained;
    return std::nullopt;
  }
  ++units_;
  // The packet's length; cannot overflow: units are far below SIZE_MAX.
  bytes_ += client::LatestZivaraFrameStore::kMagicH264HeadBytes + (n.unit->data ? n.unit->data->size() : 0);
  after_ = n.seq;
  return std::move(n.unit);
}

asio::awaitable<rt::IoResult<void>> send_binary_ws_frame(tcp::socket& w, std::span<const std::uint8_t> payload) {
  auto op = send_binary_parts<1>(w, {payload});
  co_return co_await std::move(op);
}

asio::awaitable<void> run_frame_socket_session(std::shared_ptr<tcp::socket> socket, Bytes pending, std::string host_id,
                                               ClientPtr c, std::shared_ptr<client::ClientRegistry> registry,
                                               const rt::Clock& clock) {
  std::error_code ignored;
  socket->non_blocking(true, ignored);
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wake>(ex);
  auto sh = std::make_shared<Shared>(
      Shared{socket, std::move(host_id), std::move(registry), wake, std::make_shared<ControlQueue>(ex, wake)});
  asio::co_spawn(ex, reader_task(sh, std::move(pending), c), asio::detached);
  {
    Writer writer(sh, std::move(c), ex, clock);
    co_await writer.run();
  }
  // Closing ends the reader's read at once; it drops its references itself.
  socket->close(ignored);
}

}  // namespace wevi_zivara::frame_ws
