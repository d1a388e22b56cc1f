#include "zivara/server/sender.hpp"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/timeout.hpp"
#include "zivara/vault/os.hpp"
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

class Writer {
 public:
  Writer(ws::WsStream& stream, SenderLink& link) : stream_(stream), link_(link) {}

  asio::awaitable<bool> frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    return write_frame_with_stall_limit(stream_, opcode, payload, link_.mask_frames, link_.write_stall_limit);
  }
  // Sealed as `kind` once a cipher is installed; plain before.
  asio::awaitable<bool> record(std::uint8_t kind, std::uint8_t plain_opcode, std::span<const std::uint8_t> data) {
    if (!cipher_) co_return co_await frame(plain_opcode, data);
    if (!cipher_->seal_into(kind, data, sealed_)) co_return false;
    co_return co_await frame(ws::opcode::binary, sealed_);
  }
  void install(e2ee::WrpE2eeHalfCipher c) { cipher_.emplace(std::move(c)); }

 private:
  ws::WsStream& stream_;
  SenderLink& link_;
  std::optional<e2ee::WrpE2eeHalfCipher> cipher_;
  e2ee::Bytes sealed_;
};

// Video: to the relay lanes when they are up and take it within the hand-off
// limit, else on the session stream.
asio::awaitable<bool> send_video(Writer& w, SenderLink& link, ServerVideoOutbound v) {
  if (!v.packet) co_return true;
  const auto start = std::chrono::steady_clock::now();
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

}  // namespace

SenderLink::SenderLink(asio::any_io_executor ex, std::shared_ptr<Wake> loop)
    : sender_wake(std::make_shared<Wake>(ex)),
      loop_wake(loop),
      control(sender_wake),
      video(sender_wake, 4),
      flush(loop),
      lanes(std::make_shared<LaneChannel>(ex, 8)) {}

bool SenderLink::queue(ServerCtrlOutbound item) {
  const auto n = item_bytes(item);
  control_bytes += n;
  if (control.push(std::move(item))) return true;
  control_bytes -= n;
  return false;
}

asio::awaitable<bool> write_frame_with_stall_limit(ws::WsStream& stream, std::uint8_t opcode,
                                                   std::span<const std::uint8_t> payload, bool mask,
                                                   std::chrono::nanoseconds stall) {
  std::array<std::uint8_t, 4> key{};
  std::uint32_t key_word = 0;
  if (mask) {
    if (!vault::fill_random(key)) co_return false;
    std::memcpy(&key_word, key.data(), 4);
  }
  const auto header = ws::encode_ws_header(opcode, payload.size(), mask ? &key_word : nullptr);
  std::vector<std::uint8_t> buf(header.size + payload.size());
  std::memcpy(buf.data(), header.bytes.data(), header.size);
  if (!payload.empty()) {
    auto body = std::span<std::uint8_t>(buf.data() + header.size, payload.size());
    if (mask) {
      ws::copy_and_mask(body, payload, key);
    } else {
      std::memcpy(body.data(), payload.data(), payload.size());
    }
  }
  std::size_t done = 0;
  // A plain socket usually takes the whole frame at once: try that first,
  // without a timer; only what it leaves waits under the stall limit.
  if (auto* t = stream.tcp()) {
    std::error_code ec;
    if (!t->non_blocking()) t->non_blocking(true, ec);
    if (!ec) done = t->write_some(asio::buffer(buf), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  }
  while (done < buf.size()) {
    auto r = co_await rt::with_timeout(stream.write_some(asio::buffer(buf.data() + done, buf.size() - done)),
                                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(stall));
    if (!r || !*r || **r == 0) co_return false;
    done += **r;
  }
  // Plain sockets have nothing to flush: no timer per frame for them.
  if (!stream.udp() && !stream.metered()) co_return true;
  auto f =
      co_await rt::with_timeout(stream.flush(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(stall));
  co_return f && *f;
}

void shutdown_stream(ws::WsStream& stream) {
  std::error_code ec;
  if (auto* t = stream.tcp()) {
    t->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    t->close(ec);
  } else if (auto* t = stream.tls()) {
    t->lowest_layer().close(ec);
  } else if (auto* m = stream.metered()) {
    if (m->inner) shutdown_stream(*m->inner);
  }
}

asio::awaitable<void> run_media_sender(std::shared_ptr<ws::WsStream> stream, std::shared_ptr<SenderLink> link) {
  Writer w(*stream, *link);
  for (;;) {
    if (auto item = link->control.try_pop()) {
      link->control_bytes -= item_bytes(*item);
      bool ok = true;
      bool close = false;
      if (auto* h = std::get_if<CtrlHandshakeAccept>(&*item)) {
        w.install(std::move(h->send));
        ok = co_await w.frame(ws::opcode::binary, h->accept_frame);
      } else if (auto* j = std::get_if<CtrlJson>(&*item)) {
        ok = co_await w.record(e2ee::kRecordKindJson, ws::opcode::text, as_bytes(j->text));
        if (ok && j->on_sent) j->on_sent();
      } else if (auto* p = std::get_if<CtrlPacket>(&*item)) {
        ok = co_await w.record(e2ee::kRecordKindPacket, ws::opcode::binary, p->bytes);
      } else if (auto* a = std::get_if<CtrlAudio>(&*item)) {
        if (a->data) ok = co_await w.record(e2ee::kRecordKindPacket, ws::opcode::binary, *a->data);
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
      if (!co_await send_video(w, *link, std::move(*v))) break;
      continue;
    }
    if (link->video.finished()) break;
    co_await link->sender_wake->wait();
  }
  link->finished = true;
  link->control.close();
  link->video.close();
  link->lanes->close();
  link->flush.close();
  link->loop_wake->notify();
}

}  // namespace wevi_zivara::server
