#include "zivara/ws/stream.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/mask_key.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace wevi_zivara::ws {

namespace {

IoResult<std::size_t> read_outcome(const std::error_code& ec, std::size_t n) {
  if (!ec) return n;
  // End of stream, also a TLS peer that closed without close_notify: frames
  // carry their own close, so a truncated TLS stream ends like a TCP one.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return 0;
  return rt::io_fail(ec);
}

// Asio's composed write hands at most 64 KiB to each system call, so a frame
// a little over that (a 64 KiB message and its header) would cost a second
// call and a second wake-up of the peer: offer everything that is left.
auto everything_left(std::size_t total) {
  return [total](const std::error_code& ec, std::size_t done) -> std::size_t { return ec ? 0 : total - done; };
}
}  // namespace

WsStream::Metered::Metered(std::unique_ptr<WsStream> i, std::shared_ptr<RelayByteMeter> m)
    : inner(std::move(i)), meter(std::move(m)) {}

WsStream::Metered::~Metered() {
  inner.reset();
  if (meter) meter->active_streams.fetch_sub(1, std::memory_order_relaxed);
}

asio::any_io_executor WsStream::get_executor() {
  return std::visit(
      [](auto& s) -> asio::any_io_executor {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Tcp>)
          return s.get_executor();
        else if constexpr (std::is_same_v<S, std::unique_ptr<Tls>>)
          return s->get_executor();
        else if constexpr (std::is_same_v<S, Udp>)
          return {};
        else
          return s.inner->get_executor();
      },
      v_);
}

asio::awaitable<IoResult<std::size_t>> WsStream::read_some(asio::mutable_buffer buf) {
  // The end of a stream is final, and a socket read after it may never
  // complete: Asio's epoll reactor then waits for a readiness edge that an
  // ended socket no longer gives. So the end is reported again without a read.
  if (ended_) co_return std::size_t{0};
  IoResult<std::size_t> r = std::size_t{0};
  if (auto* s = tcp()) {
    auto [ec, n] = co_await s->async_read_some(buf, rt::kAsTuple);
    r = read_outcome(ec, n);
  } else if (auto* s = tls()) {
    auto [ec, n] = co_await s->async_read_some(buf, rt::kAsTuple);
    r = read_outcome(ec, n);
  } else if (auto* s = udp()) {
    r = co_await (*s)->read_some(buf);
  } else {
    auto& m = *metered();
    r = co_await m.inner->read_some(buf);
    if (r && *r > 0) m.meter->bytes_in.fetch_add(*r, std::memory_order_relaxed);
  }
  if (r && *r == 0 && buf.size() != 0) ended_ = true;
  co_return r;
}

asio::awaitable<IoResult<std::size_t>> WsStream::write_some(asio::const_buffer buf) {
  if (auto* s = tcp()) {
    auto [ec, n] = co_await s->async_write_some(buf, rt::kAsTuple);
    if (ec) co_return rt::io_fail(ec);
    co_return n;
  }
  if (auto* s = tls()) {
    auto [ec, n] = co_await s->async_write_some(buf, rt::kAsTuple);
    if (ec) co_return rt::io_fail(ec);
    co_return n;
  }
  if (auto* s = udp()) co_return co_await (*s)->write_some(buf);
  auto& m = *metered();
  auto r = co_await m.inner->write_some(buf);
  if (r && *r > 0) m.meter->bytes_out.fetch_add(*r, std::memory_order_relaxed);
  co_return std::move(r);
}

asio::awaitable<IoResult<void>> WsStream::write_all(asio::const_buffer buf) {
  // Whole-buffer writes go straight to the socket's composed write.
  if (auto* s = tcp()) {
    auto [ec, n] = co_await asio::async_write(*s, buf, everything_left(buf.size()), rt::kAsTuple);
    if (ec) co_return rt::io_fail(ec);
    co_return IoResult<void>{};
  }
  if (auto* s = tls()) {
    auto [ec, n] = co_await asio::async_write(*s, buf, everything_left(buf.size()), rt::kAsTuple);
    if (ec) co_return rt::io_fail(ec);
    co_return IoResult<void>{};
  }
  while (buf.size() > 0) {
    auto r = co_await write_some(buf);
    if (!r) co_return std::unexpected(r.error());
    if (*r == 0) co_return rt::io_fail(rt::IoErrorKind::other, "failed to write whole buffer");
    buf += *r;
  }
  co_return IoResult<void>{};
}

std::span<std::uint8_t> WsStream::send_scratch() {
  constexpr std::size_t kSize = kSendScratch + sizeof(WsHeader::bytes);
  // Uninitialised: every use writes what it then sends.
  if (!scratch_) scratch_.reset(new std::uint8_t[kSize]);
  return {scratch_.get(), kSize};
}

asio::awaitable<IoResult<void>> WsStream::write_all2(asio::const_buffer a, asio::const_buffer b) {
  if (auto* s = tcp()) {
    std::array<asio::const_buffer, 2> bufs{a, b};
    auto [ec, n] = co_await asio::async_write(*s, bufs, everything_left(a.size() + b.size()), rt::kAsTuple);
    if (ec) co_return rt::io_fail(ec);
    co_return IoResult<void>{};
  }
  // TLS would make each buffer a record of its own, and a UDP stream or a
  // meter counts calls: one joined buffer instead.
  auto scratch = send_scratch();
  if (a.size() > scratch.size()) {
    if (auto r = co_await write_all(a); !r) co_return std::move(r);
    co_return co_await write_all(b);
  }
  const std::size_t joined = std::min(b.size(), scratch.size() - a.size());
  if (a.size()) std::memcpy(scratch.data(), a.data(), a.size());
  if (joined) std::memcpy(scratch.data() + a.size(), b.data(), joined);
  if (auto r = co_await write_all(asio::buffer(scratch.data(), a.size() + joined)); !r) co_return std::move(r);
  if (joined == b.size()) co_return IoResult<void>{};
  co_return co_await write_all(b + joined);
}

asio::awaitable<IoResult<void>> WsStream::flush() {
  if (auto* s = udp()) (*s)->wake_sender();
  if (auto* m = metered()) co_return co_await m->inner->flush();
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_ws_frame(WsStream& w, std::uint8_t op, std::span<const std::uint8_t> payload,
                                               bool mask) {
  if (mask) {
    auto drawn = next_mask_key();
    if (!drawn) co_return rt::io_fail(rt::IoErrorKind::other, "secure random source unavailable");
    const std::uint32_t key = *drawn;
    std::array<std::uint8_t, 4> k;
    std::memcpy(k.data(), &key, 4);
    const auto h = encode_ws_header(op, payload.size(), &key);
    // Pieces of kSendScratch bytes (a multiple of 4, so each starts at key
    // byte 0), the first one behind the header.
    const auto scratch = w.send_scratch();
    std::memcpy(scratch.data(), h.bytes.data(), h.size);
    std::size_t at = h.size;
    do {
      const auto piece = payload.first(std::min(payload.size(), WsStream::kSendScratch));
      copy_and_mask(scratch.subspan(at, piece.size()), piece, k);
      if (auto r = co_await w.write_all(asio::buffer(scratch.data(), at + piece.size())); !r) co_return std::move(r);
      payload = payload.subspan(piece.size());
      at = 0;
    } while (!payload.empty());
  } else if (payload.size() <= WsStream::kSendScratch) {
    // One write: gathered from the caller's memory on TCP, one copy elsewhere.
    auto h = encode_ws_header(op, payload.size(), nullptr);
    auto r = co_await w.write_all2(asio::buffer(h.bytes.data(), h.size), asio::buffer(payload.data(), payload.size()));
    if (!r) co_return std::move(r);
  } else {
    auto h = encode_ws_header(op, payload.size(), nullptr);
    if (auto r = co_await w.write_all(asio::buffer(h.bytes.data(), h.size)); !r) co_return std::move(r);
    if (auto r = co_await w.write_all(asio::buffer(payload.data(), payload.size())); !r) co_return std::move(r);
  }
  co_return co_await w.flush();
}

asio::awaitable<IoResult<void>> write_ws_frame_masking(WsStream& w, std::uint8_t op, std::span<std::uint8_t> payload) {
  auto drawn = next_mask_key();
  if (!drawn) co_return rt::io_fail(rt::IoErrorKind::other, "secure random source unavailable");
  const std::uint32_t key = *drawn;
  const auto h = encode_ws_header(op, payload.size(), &key);
  std::array<std::uint8_t, 4> k;
  std::memcpy(k.data(), &key, 4);
  apply_ws_mask(payload, k);
  auto r = co_await w.write_all2(asio::buffer(h.bytes.data(), h.size), asio::buffer(payload.data(), payload.size()));
  if (!r) co_return std::move(r);
  co_return co_await w.flush();
}

namespace {

// Fills `buf` until `pop` gives a frame, the stream ends or fails.
template <class Pop>
asio::awaitable<decltype(std::declval<Pop>()())> read_until_popped(WsStream& s, RecvBuffer& buf, Pop pop) {
  constexpr std::size_t kReadChunk = 65536;
  for (;;) {
    auto popped = pop();
    if (!popped || *popped) co_return std::move(popped);
    // Room for the whole frame in progress, so a large frame takes one read.
    auto room = buf.prepare(std::max(kReadChunk, ws_frame_wire_size(buf.data())));
    auto n = co_await s.read_some(asio::buffer(room.data(), room.size()));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::nullopt;
    buf.commit(*n);
  }
}

}  // namespace

asio::awaitable<IoResult<std::optional<WsFrame>>> read_ws_frame(WsStream& s, RecvBuffer& buf, WsFragmentState& state) {
  co_return co_await read_until_popped(s, buf, [&] { return try_pop_ws_frame_stateful(buf, state); });
}

asio::awaitable<IoResult<std::optional<WsFrameView>>> read_ws_view(WsStream& s, RecvBuffer& buf,
                                                                   WsFragmentState& state) {
  co_return co_await read_until_popped(s, buf, [&] { return try_pop_ws_view(buf, state); });
}

}  // namespace wevi_zivara::ws
