#pragma once
// A minimal blocking HTTP/1.1 client for UPnP devices. It only ever talks to
// private IPv4 addresses (10/8, 172.16/12, 192.168/16) and resolves no names.
//
// Bounds: connect 220 ms; each write call 250 ms; each read call 350 ms;
// reading stops once 65,536 bytes have arrived (the last 4,096-byte chunk may
// carry it to 69,631); and the whole exchange ends 2 s after it began, so a
// device that dribbles bytes cannot hold the refresh.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zivara/portmap/addr.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::portmap {

inline constexpr std::chrono::milliseconds kHttpConnectTimeout{220};
inline constexpr std::chrono::milliseconds kHttpReadTimeout{350};
inline constexpr std::chrono::milliseconds kHttpWriteTimeout{250};
inline constexpr std::chrono::milliseconds kHttpExchangeLimit{2000};
inline constexpr std::size_t kHttpReadChunk = 4096;

// The bounds above; a test talking to a real device on a busy machine widens
// them.
struct HttpLimits {
  std::chrono::milliseconds connect = kHttpConnectTimeout;
  std::chrono::milliseconds read = kHttpReadTimeout;
  std::chrono::milliseconds write = kHttpWriteTimeout;
  std::chrono::milliseconds exchange = kHttpExchangeLimit;
};
inline constexpr std::size_t kHttpAnswerCap = 65536;

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // everything after the header block, undecoded
  bool operator==(const HttpAnswer&) const = default;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Request line, Host, "Connection: close", Content-Length (always), the
// given headers in order, an empty line, the body.
std::string build_http_request(std::string_view host, std::string_view method, std::string_view path,
                               const HttpHeaders& headers, std::string_view body);

// Splits an answer at the first "\r\n\r\n" (else "\n\n"); the status is the
// second white-space token of the first line. Invalid UTF-8 is replaced.
std::optional<HttpAnswer> parse_http_answer(std::string_view raw);

// Reads a connected stream descriptor until end of stream, a read error, the
// size cap, or `deadline` on `clock` (checked before each read).
std::string read_http_answer(int fd, const rt::Clock& clock, rt::MonoTime deadline);

// One exchange; none without any network activity unless `address` is
// private, and none on any connect, write or parse failure.
std::optional<HttpAnswer> tiny_lan_http_request(const Endpoint4& address, std::string_view host,
                                                std::string_view method, std::string_view path,
                                                const HttpHeaders& headers, std::string_view body,
                                                const rt::Clock& clock = rt::system_clock(),
                                                const HttpLimits& limits = {});

}  // namespace wevi_zivara::portmap
