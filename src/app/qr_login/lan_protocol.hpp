// The LAN pairing protocol as the desktop's listener serves it: reading one
// HTTP/1.1 request into a fixed 32,768-byte buffer, choosing the reply, and
// writing it in one piece.
//
// Replies (CORS headers on all, then the connection closes):
//   "OPTIONS " ...                      204, empty
//   "POST /qr/scan" ..., "POST /qr/confirm" ...
//     body not its record               400 {"error":"bad json"}
//     id or nonce not the listener's    401 {"error":"invalid qr nonce"}
//     confirm whose login's lease is not signed by the trusted cloud
//     authority for this device and host key, or none is held
//                                       401 {"error":"invalid qr login"}
//     confirm for a challenge not held or expired
//                                       400 {"error":"qr expired"}
//     handled                           200 {"ok":true}
//   anything else                       404 {"error":"not found"}
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "app/qr_login/challenge.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara_app_lib::qr_login {

inline constexpr std::size_t kQrRequestBufferBytes = 32'768;
inline constexpr std::string_view kReplyOk = R"({"ok":true})";
inline constexpr std::string_view kReplyBadJson = R"({"error":"bad json"})";
inline constexpr std::string_view kReplyBadNonce = R"({"error":"invalid qr nonce"})";
inline constexpr std::string_view kReplyBadLogin = R"({"error":"invalid qr login"})";
inline constexpr std::string_view kReplyExpired = R"({"error":"qr expired"})";
inline constexpr std::string_view kReplyNotFound = R"({"error":"not found"})";

// One request being read: the buffer, what it holds, and where the header
// and the counted body end once known.
class QrRequestReader {
 public:
  QrRequestReader() : buffer_(std::make_unique<std::array<char, kQrRequestBufferBytes>>()) {}
  // Where the next read goes; empty once the buffer is full.
  std::span<char> free_space() { return std::span<char>(*buffer_).subspan(held_); }
  // `n` bytes were read into `free_space()`; true when reading is complete.
  bool advance(std::size_t n);
  bool header_seen() const { return header_end_.has_value(); }
  std::size_t held() const { return held_; }
  // The header up to and including its CR LF CR LF; the body as counted but
  // never beyond what arrived. Empty before the header end.
  std::string_view header() const;
  std::string_view body() const;

 private:
  bool complete() const;
  std::unique_ptr<std::array<char, kQrRequestBufferBytes>> buffer_;
  std::size_t held_ = 0;
  std::optional<std::size_t> header_end_;
  std::uint64_t body_length_ = 0;
};

// The decimal value of a Content-Length header: digits with an optional
// leading "+"; any other form, or beyond 64 bits, is 0.
std::uint64_t parse_content_length(std::string_view value);

// Reads until the request is complete, the stream ends, a read fails or the
// buffer is full. The caller bounds it in time.
asio::awaitable<void> read_qr_auth_request(asio::ip::tcp::socket& socket, QrRequestReader& reader);

// What a listener answers for: its challenge, and what a confirm's login is
// checked against.
struct QrListenerContext {
  std::string qr_id;
  std::string nonce;
  std::shared_ptr<QrChallengeSlot> slot;
  const wevi_zivara::rt::Clock* clock = &wevi_zivara::rt::system_clock();
  std::optional<std::string> authority_pubkey_hex;  // none: every LAN confirm is refused
  std::string device_id;
  std::string host_pubkey_hex;
};

struct QrHttpReply {
  std::uint16_t code = 0;
  std::string_view body;
  friend bool operator==(const QrHttpReply&, const QrHttpReply&) = default;
};

// The reply to a request whose header was seen, the challenge changed as it
// says.
QrHttpReply dispatch_qr_auth_request(const QrRequestReader& request, const QrListenerContext& ctx);

// The whole reply text: status line, the fixed headers, the body.
std::string format_http_json(std::uint16_t code, std::string_view body);
// Writes it in one write; a failure is ignored.
asio::awaitable<void> write_http_json(asio::ip::tcp::socket& socket, std::uint16_t code, std::string_view body);

}  // namespace wevi_zivara_app_lib::qr_login
