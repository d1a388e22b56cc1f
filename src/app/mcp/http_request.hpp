#pragma once
// Reading one HTTP/1.1 request of the loopback MCP endpoint, every part bounded: 4 KiB of
// request line, 64 header lines and 16 KiB of head, 512 KiB of body (Content-Length or
// chunked, 256 bytes per chunk-size and trailer line, 32 trailer lines).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "zivara/rt/io_error.hpp"

namespace wevi_zivara_app_lib::mcp {

inline constexpr std::size_t kHttpReadBuffer = 8192;
inline constexpr std::size_t kHttpRequestLineLimit = 4096;
inline constexpr std::size_t kHttpHeaderLineCount = 64;
inline constexpr std::size_t kHttpHeadLimit = 0x4000;
inline constexpr std::size_t kHttpBodyLimit = 0x80000;
inline constexpr std::size_t kHttpChunkLineLimit = 256;
inline constexpr std::size_t kHttpTrailerLineCount = 32;
inline constexpr std::size_t kHttpSessionIdLimit = 96;

// Where the reader takes its bytes from: a connection's buffered reader, or memory.
class HttpByteSource {
 public:
  virtual ~HttpByteSource() = default;
  // The buffered bytes, reading first when none are; empty at the end of the stream.
  virtual asio::awaitable<wevi_zivara::rt::IoResult<std::span<const std::uint8_t>>> fill() = 0;
  virtual void consume(std::size_t n) = 0;
};

// ParsedHttpIncoming's cases.
struct HttpClosed {};
struct HttpBadRequest {
  std::string code;  // "EMPTY_REQUEST_LINE", "HEADERS_TOO_LARGE" or "INVALID_CONTENT_LENGTH"
};
struct HttpTooLarge {
  std::string message;
  std::optional<std::string> session_id;
};
struct HttpRequest {
  std::string method, path, body;
  std::optional<std::string> host, origin, bearer, session_id;
  bool duplicate = false;  // Host or Origin sent more than once
};
using ParsedHttpIncoming = std::variant<HttpClosed, HttpBadRequest, HttpTooLarge, HttpRequest>;

// The bytes up to and including the next line feed, at most `max`; none at the end of
// the stream. Longer lines and text that is not UTF-8 are invalid data.
asio::awaitable<wevi_zivara::rt::IoResult<std::optional<std::string>>> read_bounded_http_line(HttpByteSource& r,
                                                                                              std::size_t max);

// A chunked body: the data, or the too-large message when a chunk would pass `limit`.
asio::awaitable<wevi_zivara::rt::IoResult<std::variant<std::string, HttpTooLarge>>> read_chunked_http_body(
    HttpByteSource& r, std::size_t limit);

asio::awaitable<wevi_zivara::rt::IoResult<ParsedHttpIncoming>> read_mcp_http_request(HttpByteSource& r);

// Bytes in memory, handed out at most `step` at a time (for tests and fuzzing).
class MemoryByteSource final : public HttpByteSource {
 public:
  explicit MemoryByteSource(std::string bytes, std::size_t step = kHttpReadBuffer)
      : bytes_(std::move(bytes)), step_(step == 0 ? 1 : step) {}
  asio::awaitable<wevi_zivara::rt::IoResult<std::span<const std::uint8_t>>> fill() override;
  void consume(std::size_t n) override { pos_ += n; }
  // How far the reader went.
  std::size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t step_, pos_ = 0;
};

}  // namespace wevi_zivara_app_lib::mcp
