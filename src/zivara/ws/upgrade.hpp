#pragma once
// The HTTP side of WebSocket connections: the buffered reader in front of a
// stream during a handshake, the bounded header-line reader, the accept key,
// and the server upgrade.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/ws/stream.hpp"

namespace wevi_zivara::ws {

inline constexpr std::size_t kHandshakeBuffer = 8192;
inline constexpr std::size_t kMaxHeaderLine = 8192;

// A read buffer of fixed size in front of a stream.
class BufferedReader {
 public:
  explicit BufferedReader(WsStream s, std::size_t capacity = kHandshakeBuffer);
  // The buffered bytes; reads the stream first when none are buffered. An
  // empty span means end of stream.
  asio::awaitable<IoResult<std::span<const std::uint8_t>>> fill();
  void consume(std::size_t n) { pos_ += n; }
  std::span<const std::uint8_t> buffered() const { return {buf_.get() + pos_, end_ - pos_}; }
  WsStream& stream() { return stream_; }
  // Takes the stream out; buffered bytes are the caller's to copy first.
  WsStream into_stream() && { return std::move(stream_); }

 private:
  WsStream stream_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_, pos_ = 0, end_ = 0;
};

// Appends one line (through its line feed) of at most 8,192 bytes to `out`
// and returns how many bytes it appended (0 at end of input; a final line
// without a line feed is returned as it is). The complete line is checked to
// be UTF-8, so the outcome never depends on how the bytes were segmented.
// Errors (invalid data): "HTTP upgrade header line exceeds limit",
// "invalid UTF-8 in HTTP header". No time limit: callers add their own.
asio::awaitable<IoResult<std::size_t>> read_bounded_line(BufferedReader& r, std::string& out);

// `read_bounded_line` into a cleared `line` under its own 10 s deadline
// (kind timed_out with `timeout_message`). A line already whole in the
// buffer needs no read, so no timer is started for it.
asio::awaitable<IoResult<std::size_t>> read_header_line(BufferedReader& r, std::string& line,
                                                        const char* timeout_message);

// Equality of header names, ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// RFC 6455 accept key of a client key (trimmed first): 28 base64 characters.
std::string compute_ws_accept_key(std::string_view client_key);

struct Upgraded {
  std::string path;
  WsStream stream;
};

// Server side of the opening handshake over any stream: reads the request
// line (path = its second word, "/" when missing) and up to 63 header lines,
// each line within 10 s, finds Sec-WebSocket-Key (nothing else is checked),
// answers 101 in one write and flushes. Bytes read beyond the header block
// are dropped (a conforming client sends nothing before the 101). Without a
// key the 400 answer is sent and "missing Sec-WebSocket-Key" returned. The
// caller bounds the whole handshake with its own deadline.
asio::awaitable<IoResult<Upgraded>> accept_ws_upgrade_stream(WsStream stream);

// An accepted TCP socket: low-latency tuning, then the upgrade.
asio::awaitable<IoResult<std::pair<std::string, asio::ip::tcp::socket>>> accept_ws_upgrade(asio::ip::tcp::socket s);

}  // namespace wevi_zivara::ws
