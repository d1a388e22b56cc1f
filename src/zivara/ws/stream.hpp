#pragma once
// The byte stream under every WebSocket connection, and the frame writer.
//
// A `WsStream` is plain TCP, TLS over TCP, a reliable UDP stream, or a
// metered wrapper that counts relay traffic into a shared `RelayByteMeter`.
// One read and one write may be outstanding at the same time (a reader task
// and a writer task sharing the stream), both initiated from the same strand;
// frames must not be interleaved, so each connection has a single writer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "zivara/rt/io_error.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/meter.hpp"

namespace wevi_zivara::ws {

// The ordered, reliable byte stream over UDP as the transport sees it. Its
// implementation lives with the UDP stream; `wake_sender` makes its driver
// send what is queued (the flush of a `WsStream`).
class ReliableByteStream {
 public:
  virtual ~ReliableByteStream() = default;
  // 0 bytes: end of stream.
  virtual asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<IoResult<std::size_t>> write_some(asio::const_buffer buf) = 0;
  virtual void wake_sender() = 0;
  // Ends the stream from this side while the handle lives on: later writes
  // fail, a waiting or later read ends (after what is buffered), and what
  // was written is still delivered before the end goes to the peer.
  virtual void shutdown() = 0;
};

class WsStream {
 public:
  using Tcp = asio::ip::tcp::socket;
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  using Udp = std::shared_ptr<ReliableByteStream>;
  struct Metered {
    Metered(std::unique_ptr<WsStream> inner, std::shared_ptr<RelayByteMeter> meter);
    Metered(Metered&&) noexcept = default;
    Metered& operator=(Metered&&) noexcept = default;
    // Drops the inner stream, then lowers the meter's active-stream count.
    ~Metered();
    std::unique_ptr<WsStream> inner;
    std::shared_ptr<RelayByteMeter> meter;
  };

  explicit WsStream(Tcp s) : v_(std::move(s)) {}
  explicit WsStream(std::unique_ptr<Tls> s) : v_(std::move(s)) {}
  explicit WsStream(Udp s) : v_(std::move(s)) {}
  explicit WsStream(Metered m) : v_(std::move(m)) {}

  enum class Kind { plain, tls, udp, metered };
  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Reads what is available (at least one byte); 0 means end of stream, and
  // every read after the end reports it again without reading.
  asio::awaitable<IoResult<std::size_t>> read_some(asio::mutable_buffer buf);
  asio::awaitable<IoResult<std::size_t>> write_some(asio::const_buffer buf);
  // Writes every byte or fails.
  asio::awaitable<IoResult<void>> write_all(asio::const_buffer buf);
  // Both buffers in one gathered write on plain TCP; elsewhere `a` and the
  // start of `b` joined in the send scratch, then the rest of `b`.
  asio::awaitable<IoResult<void>> write_all2(asio::const_buffer a, asio::const_buffer b);
  // TCP and TLS: nothing is buffered; UDP: wakes the sender.
  asio::awaitable<IoResult<void>> flush();

  asio::any_io_executor get_executor();

  // Access to the variants, for upgrades and aborts.
  Tcp* tcp() { return std::get_if<Tcp>(&v_); }
  Tls* tls() {
    auto p = std::get_if<std::unique_ptr<Tls>>(&v_);
    return p ? p->get() : nullptr;
  }
  Udp* udp() { return std::get_if<Udp>(&v_); }
  Metered* metered() { return std::get_if<Metered>(&v_); }

  // The writer's reusable buffer (the single writer owns it between its
  // writes): masked copies and joined writes are made here instead of in a
  // fresh allocation per frame. It holds header room plus this many bytes.
  static constexpr std::size_t kSendScratch = 262144;
  std::span<std::uint8_t> send_scratch();

 private:
  std::variant<Tcp, std::unique_ptr<Tls>, Udp, Metered> v_;
  std::unique_ptr<std::uint8_t[]> scratch_;  // made at the first use
  bool ended_ = false;                       // a read has reported the end of stream
};

// Writes one frame with FIN set and flushes. `mask` draws a fresh key (see
// mask_key.hpp) and masks while copying into the stream's send scratch:
// header and payload in one write up to 256 KiB of payload, larger payloads
// in writes of 256 KiB (no allocation per frame, the caller's memory left as
// it is). Unmasked payloads up to 256 KiB go out in one write with the
// header, larger ones as the header and then the caller's memory (no copy).
asio::awaitable<IoResult<void>> write_ws_frame(WsStream& w, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                               bool mask);

// The same for a payload the caller owns and gives up: it is masked in place
// (left masked) and sent behind the header with write_all2 (on plain TCP one
// gathered write, no copy).
asio::awaitable<IoResult<void>> write_ws_frame_masking(WsStream& w, std::uint8_t opcode,
                                                       std::span<std::uint8_t> payload);

// Reads until the next complete message or control frame. None: the stream
// ended (with no partial frame pending, or with one: either way the peer is
// gone). Parser errors pass through.
asio::awaitable<IoResult<std::optional<WsFrame>>> read_ws_frame(WsStream& s, RecvBuffer& buf, WsFragmentState& state);
// The same as a view into `buf` (see try_pop_ws_view): no payload copy.
asio::awaitable<IoResult<std::optional<WsFrameView>>> read_ws_view(WsStream& s, RecvBuffer& buf,
                                                                   WsFragmentState& state);

}  // namespace wevi_zivara::ws
