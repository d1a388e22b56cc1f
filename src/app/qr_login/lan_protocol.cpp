/*
 * Turns the bytes of one LAN connection into a fixed reply and, when the request holds up, a
 * change to the shared challenge. read_qr_auth_request feeds socket reads to a QrRequestReader
 * until it reports completion; dispatch_qr_auth_request then picks a route by the request line,
 * parses the body and compares id and nonce before either step touches the slot. The steps look at
 * the challenge inside the slot's with call, since take_challenge may have emptied the slot
 * meanwhile.
 */
#include "app/qr_login/lan_protocol.hpp"

#include <fmt/format.h>

#include <asio/write.hpp>

#include "app/qr_login/link.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara_app_lib::qr_login {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The last Content-Length of the header text (before its blank line); 0 when none.
std::uint64_t body_length_of(std::string_view raw_header) {
  const std::string text = wevi_proto::unicode::from_utf8_lossy(raw_header);
  std::uint64_t length = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = wevi_proto::unicode::trim_white_space(line.substr(0, colon));
    // Each match overwrites the length, even with 0: a valid 12 followed by an unreadable value
    // leaves 0, and the body then counts as empty.
    if (equals_ignore_case(name, "content-length"))
      length = parse_content_length(wevi_proto::unicode::trim_white_space(line.substr(colon + 1)));
  }
  return length;
}

bool same_secret(std::string_view a, std::string_view b) {
  return wevi_zivara::vault::constant_time_equal(wevi_zivara::vault::as_bytes(a), wevi_zivara::vault::as_bytes(b));
}

std::string_view reason_of(std::uint16_t code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// The login's lease must come from the trusted cloud authority and name this
// desktop: otherwise anyone who saw the code could bind it to their account.
bool lease_names_this_desktop(const LanQrConfirmBody& body, const QrListenerContext& ctx) {
  if (!ctx.authority_pubkey_hex) return false;
  const auto& lease = body.login.lease;
  if (lease.device_id != ctx.device_id || lease.public_key_hex != ctx.host_pubkey_hex) return false;
  return lease.verify_with_authority_pubkey(*ctx.authority_pubkey_hex, ctx.clock->unix_millis()).has_value();
}

QrHttpReply scan_step(const LanQrScanBody& body, const QrListenerContext& ctx) {
  (void)ctx.slot->with([&](ChallengePtr& c) {
    // Only a pending challenge moves on, so a repeated or late scan neither replaces the first
    // scanner nor pulls a confirmed challenge back. The reply is 200 even when nothing changed.
    if (!c || c->qr_id != ctx.qr_id || c->status != "pending") return;
    c->status = "scanned";
    c->scanner_email = body.scanner_email;
    c->scanner_name = body.scanner_name;
  });
  return {200, kReplyOk};
}

QrHttpReply confirm_step(LanQrConfirmBody body, const QrListenerContext& ctx) {
  // Runs before the slot is entered, so the signature check does not hold up others waiting for
  // the challenge.
  if (!lease_names_this_desktop(body, ctx)) return {401, kReplyBadLogin};
  const std::uint64_t now = ctx.clock->unix_millis();
  const auto stored = ctx.slot->with([&](ChallengePtr& c) {
    // The expiry instant itself is too late: with expires_at_ms 1000, a confirm at 999 is stored
    // and one at 1000 gets 400. The status is not consulted, so a confirm needs no earlier scan.
    if (!c || c->qr_id != ctx.qr_id || now >= c->expires_at_ms) return false;
    c->status = "confirmed";
    c->trust_mode = body.trust_mode;
    // Limits the phone's choice to 5 to 720 minutes: 0 becomes 5, 30 stays and 1000 becomes 720.
    c->idle_timeout_mins = std::clamp<std::uint32_t>(body.idle_timeout_mins, 5, 720);
    // The login was checked against the challenge's cloud: it belongs there,
    // whatever base the body names.
    c->confirmed_login = ConfirmedQrLogin{std::move(body.login), c->cloud_url};
    return true;
  });
  return stored.value_or(false) ? QrHttpReply{200, kReplyOk} : QrHttpReply{400, kReplyExpired};
}

}  // namespace

ActiveDesktopQrChallenge::~ActiveDesktopQrChallenge() {
  stop_signal.send(true);
  // Wiped while the string still owns its bytes; once the members are destroyed they can no longer
  // be reached.
  if (cloud_secret) wevi_zivara::vault::secure_zero(*cloud_secret);
}

// The exchange happens inside the slot, so of two callers at once only one gets the challenge and
// the other gets null. The stop is sent here because the returned pointer keeps the challenge
// alive, and its destructor would signal only later.
ChallengePtr take_challenge(QrChallengeSlot& slot) {
  ChallengePtr taken = slot.with([](ChallengePtr& c) { return std::exchange(c, nullptr); }).value_or(nullptr);
  if (taken) taken->stop_signal.send(true);
  return taken;
}

std::uint64_t parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap to a wrong length. With n at
    // 1844674407370955161, a digit of 5 still reaches the 64-bit maximum, while for 6 the bound is
    // 1844674407370955160 and the result is 0.
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

// Searches all held bytes again until the header end is known, so a CR LF CR LF split over two
// reads is still found. After that the header end and body length stay fixed.
bool QrRequestReader::advance(std::size_t n) {
  held_ += n;
  if (!header_end_ && held_ >= 4) {
    const std::string_view held(buffer_->data(), held_);
    if (const auto at = held.find(kHeaderEnd); at != std::string_view::npos) {
      header_end_ = at + kHeaderEnd.size();
      body_length_ = body_length_of(held.substr(0, at));
    }
  }
  return complete();
}

bool QrRequestReader::complete() const {
  if (held_ >= kQrRequestBufferBytes) return true;
  if (!header_end_) return false;
  const std::uint64_t room = held_ - *header_end_;
  // Subtracting avoids the overflow that adding a huge counted length to the header end could
  // cause. With a 200-byte header and a length of 50, reading is complete from 250 held bytes.
  return room >= body_length_;
}

std::string_view QrRequestReader::header() const {
  return header_end_ ? std::string_view(buffer_->data(), *header_end_) : std::string_view();
}

std::string_view QrRequestReader::body() const {
  if (!header_end_) return {};
  const std::size_t arrived = held_ - *header_end_;
  // Bytes past the counted length are left out, and a short body is returned as it stands: with 50
  // counted, 70 arrived bytes give 50 and 30 give 30.
  const std::size_t counted = body_length_ < arrived ? static_cast<std::size_t>(body_length_) : arrived;
  return std::string_view(buffer_->data() + *header_end_, counted);
}

asio::awaitable<void> read_qr_auth_request(asio::ip::tcp::socket& socket, QrRequestReader& reader) {
  for (;;) {
    const auto room = reader.free_space();
    if (room.empty()) co_return;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), wevi_zivara::rt::kAsTuple);
    if (ec || n == 0) co_return;
    if (reader.advance(n)) co_return;
  }
}

QrHttpReply dispatch_qr_auth_request(const QrRequestReader& request, const QrListenerContext& ctx) {
  const std::string header = wevi_proto::unicode::from_utf8_lossy(request.header());
  std::string_view line = std::string_view(header).substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const bool scan = line.starts_with("POST /qr/scan");
  const bool confirm = !scan && line.starts_with("POST /qr/confirm");
  if (line.starts_with("OPTIONS ")) return {204, ""};
  if (!scan && !confirm) return {404, kReplyNotFound};
  const auto matches = [&ctx](const std::string& id, const std::string& nonce) {
    // Both compared whole, in constant time, so neither leaks by timing.
    const bool id_ok = same_secret(id, ctx.qr_id);
    const bool nonce_ok = same_secret(nonce, ctx.nonce);
    return id_ok && nonce_ok;
  };
  if (scan) {
    auto body = wevi_proto::json::read_text<LanQrScanBody>(request.body());
    if (!body) return {400, kReplyBadJson};
    if (!matches(body->id, body->nonce)) return {401, kReplyBadNonce};
    return scan_step(*body, ctx);
  }
  auto body = wevi_proto::json::read_text<LanQrConfirmBody>(request.body());
  if (!body) return {400, kReplyBadJson};
  if (!matches(body->id, body->nonce)) return {401, kReplyBadNonce};
  return confirm_step(std::move(*body), ctx);
}

std::string format_http_json(std::uint16_t code, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: content-type\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      code, reason_of(code), body.size(), body);
}

asio::awaitable<void> write_http_json(asio::ip::tcp::socket& socket, std::uint16_t code, std::string_view body) {
  // Named so that it lives in the coroutine frame until the write ends; asio::buffer only refers
  // to its bytes.
  const std::string text = format_http_json(code, body);
  (void)co_await asio::async_write(socket, asio::buffer(text), wevi_zivara::rt::kAsTuple);
}

}  // namespace wevi_zivara_app_lib::qr_login
