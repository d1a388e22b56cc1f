#include "zivara/ws/upgrade.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/addr/base64.hpp"
#include "zivara/ws/addr/endpoint.hpp"
#include "zivara/ws/sha1.hpp"
#include "zivara/ws/tuned_socket.hpp"

namespace wevi_zivara::ws {

namespace {

using wevi_proto::unicode::trim_white_space;

constexpr auto kLineTimeout = std::chrono::seconds(10);
constexpr int kMaxHeaderLines = 64;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

IoResult<void> check_utf8(std::string_view line) {
  if (!wevi_proto::unicode::is_valid_utf8(line))
    return rt::io_fail(rt::IoErrorKind::invalid_data, "invalid UTF-8 in HTTP header");
  return {};
}

}  // namespace

BufferedReader::BufferedReader(WsStream s, std::size_t capacity)
    : stream_(std::move(s)), buf_(new std::uint8_t[capacity]), capacity_(capacity) {}

asio::awaitable<IoResult<std::span<const std::uint8_t>>> BufferedReader::fill() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    auto n = co_await stream_.read_some(asio::buffer(buf_.get(), capacity_));
    if (!n) co_return std::unexpected(n.error());
    end_ = *n;
  }
  co_return buffered();
}

asio::awaitable<IoResult<std::size_t>> read_bounded_line(BufferedReader& r, std::string& out) {
  const std::size_t start = out.size();
  for (;;) {
    auto avail = co_await r.fill();
    if (!avail) co_return std::unexpected(avail.error());
    std::size_t taken = out.size() - start;
    if (avail->empty()) {
      if (auto ok = check_utf8(std::string_view(out).substr(start)); !ok) co_return std::unexpected(ok.error());
      co_return taken;
    }
    auto lf = std::find(avail->begin(), avail->end(), std::uint8_t('\n'));
    std::size_t k = lf == avail->end() ? avail->size() : static_cast<std::size_t>(lf - avail->begin()) + 1;
    if (taken + k > kMaxHeaderLine)
      co_return rt::io_fail(rt::IoErrorKind::invalid_data, "HTTP upgrade header line exceeds limit");
    out.append(reinterpret_cast<const char*>(avail->data()), k);
    r.consume(k);
    if (lf != avail->end()) {
      if (auto ok = check_utf8(std::string_view(out).substr(start)); !ok) co_return std::unexpected(ok.error());
      co_return taken + k;
    }
  }
}

std::string compute_ws_accept_key(std::string_view client_key) {
  std::string input(trim_white_space(client_key));
  input += kAcceptGuid;
  auto digest = sha1(input);
  return base64_encode(std::span<const std::uint8_t>(digest));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

asio::awaitable<IoResult<std::size_t>> read_header_line(BufferedReader& r, std::string& line,
                                                        const char* timeout_message) {
  line.clear();
  const auto held = r.buffered();
  if (std::find(held.begin(), held.end(), std::uint8_t('\n')) != held.end()) {
    auto whole = read_bounded_line(r, line);
    co_return co_await std::move(whole);
  }
  auto got = co_await rt::with_timeout(read_bounded_line(r, line), kLineTimeout);
  if (!got) co_return rt::io_fail(rt::IoErrorKind::timed_out, timeout_message);
  co_return std::move(*got);
}

asio::awaitable<IoResult<Upgraded>> accept_ws_upgrade_stream(WsStream stream) {
  BufferedReader reader(std::move(stream));
  std::string line;
  auto n = co_await read_header_line(reader, line, "WebSocket handshake timed out");
  if (!n) co_return std::unexpected(n.error());
  if (*n == 0) co_return rt::io_fail(rt::IoErrorKind::unexpected_eof, "empty HTTP request");
  auto words = split_unicode_whitespace(line);
  std::string path = words.size() >= 2 ? std::string(words[1]) : "/";

  std::optional<std::string> key;
  bool ended = false;
  for (int count = 0; count < kMaxHeaderLines && !ended; ++count) {
    auto got = co_await read_header_line(reader, line, "WebSocket handshake timed out");
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0 || line == "\n" || line == "\r\n") {
      ended = true;
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (ascii_iequals(trim_white_space(std::string_view(line).substr(0, colon)), "sec-websocket-key"))
      key = std::string(trim_white_space(std::string_view(line).substr(colon + 1)));
  }
  if (!ended) co_return rt::io_fail(rt::IoErrorKind::invalid_data, "HTTP upgrade header count exceeds limit");

  WsStream bare = std::move(reader).into_stream();
  if (!key) {
    static constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)co_await bare.write_all(asio::buffer(kBadRequest.data(), kBadRequest.size()));
    co_return rt::io_fail(rt::IoErrorKind::invalid_data, "missing Sec-WebSocket-Key");
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      compute_ws_accept_key(*key) + "\r\n\r\n";
  if (auto w = co_await bare.write_all(asio::buffer(answer)); !w) co_return std::unexpected(w.error());
  if (auto f = co_await bare.flush(); !f) co_return std::unexpected(f.error());
  co_return Upgraded{std::move(path), std::move(bare)};
}

asio::awaitable<IoResult<std::pair<std::string, asio::ip::tcp::socket>>> accept_ws_upgrade(asio::ip::tcp::socket s) {
  configure_low_latency_tcp(s);
  WsStream stream(std::move(s));
  auto up = co_await accept_ws_upgrade_stream(std::move(stream));
  if (!up) co_return std::unexpected(up.error());
  co_return std::pair<std::string, asio::ip::tcp::socket>(std::move(up->path), std::move(*up->stream.tcp()));
}

}  // namespace wevi_zivara::ws
