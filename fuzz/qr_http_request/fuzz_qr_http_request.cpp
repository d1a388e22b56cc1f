// Bytes as the QR listener reads them, in chunks of the sizes the input's
// first bytes give, through the request reader and the dispatch over a held
// challenge: the reader never holds more than its 32,768 bytes, and every
// reply is one of the listed code and body pairs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/qr_login/lan_protocol.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_qr_http_request {

using namespace wevi_zivara_app_lib::qr_login;

constexpr const char* kId = "wqr_0123456789abcdef0123";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

bool listed(const QrHttpReply& r) {
  const QrHttpReply allowed[] = {{204, ""},
                                 {200, kReplyOk},
                                 {400, kReplyBadJson},
                                 {401, kReplyBadNonce},
                                 {401, kReplyBadLogin},
                                 {400, kReplyExpired},
                                 {404, kReplyNotFound}};
  for (const auto& a : allowed)
    if (a == r) return true;
  return false;
}

WEVI_FUZZ_TARGET(fuzz_qr_http_request)(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte: the chunk size of every read (1..256, 0 meaning whole).
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;

  QrRequestReader reader;
  bool done = false;
  while (left > 0 && !done) {
    const auto room = reader.free_space();
    if (room.empty()) break;
    const std::size_t n = std::min({chunk, left, room.size()});
    std::memcpy(room.data(), bytes, n);
    bytes += n;
    left -= n;
    done = reader.advance(n);
  }
  if (reader.held() > kQrRequestBufferBytes) std::abort();
  if (reader.header().size() + reader.body().size() > reader.held()) std::abort();
  if (!reader.header_seen()) return 0;

  auto [tx, rx] = wevi_zivara::rt::make_watch(false);
  auto challenge = std::make_shared<ActiveDesktopQrChallenge>(std::move(tx));
  challenge->qr_id = kId;
  challenge->nonce = kNonce;
  challenge->expires_at_ms = UINT64_MAX;
  QrListenerContext ctx;
  ctx.qr_id = kId;
  ctx.nonce = kNonce;
  ctx.slot = std::make_shared<QrChallengeSlot>("desktop_qr_challenge", challenge);
  ctx.authority_pubkey_hex = std::string(64, '1');
  ctx.device_id = "wcremote-0123456789ab";
  ctx.host_pubkey_hex = std::string(64, 'a');
  const QrHttpReply reply = dispatch_qr_auth_request(reader, ctx);
  if (!listed(reply)) std::abort();
  // No lease signed by that key exists: nothing is ever confirmed.
  if (challenge->confirmed_login || challenge->status == "confirmed") std::abort();
  const std::string text = format_http_json(reply.code, reply.body);
  if (!text.starts_with("HTTP/1.1 ") || !text.ends_with(std::string(reply.body))) std::abort();
  return 0;
}

}  // namespace fuzz_qr_http_request
