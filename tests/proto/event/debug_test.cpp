// The one-line debug form: the examples, the welcome's redactions and the
// shortening of long payloads.
#include <gtest/gtest.h>

#include "proto/event/message.hpp"

namespace wevi_proto {
namespace {

using M = WrpRpcMessage;

TEST(WrpEventDebug, Examples) {
  EXPECT_EQ(M(M::LoopbackTunnelOpened{"tun-5f0c2a9e81d4", 53682}).debug_text(),
            R"(LoopbackTunnelOpened { tunnel_id: "tun-5f0c2a9e81d4", zivara_loopback_port: 53682 })");
  EXPECT_EQ(M(M::LoopbackTunnelData{"tun-5f0c2a9e81d4", "", true}).debug_text(),
            R"(LoopbackTunnelData { tunnel_id: "tun-5f0c2a9e81d4", data_base64: "", eof: true })");
  EXPECT_EQ(M(M::LoopbackTunnelClosed{"tun-5f0c2a9e81d4", "ttl_expired"}).debug_text(),
            R"(LoopbackTunnelClosed { tunnel_id: "tun-5f0c2a9e81d4", reason: "ttl_expired" })");
  EXPECT_EQ(M(M::TcpTunnelOpened{7, std::string("192.168.1.20:22")}).debug_text(),
            R"(TcpTunnelOpened { stream_id: 7, resolved_addr: Some("192.168.1.20:22") })");
  EXPECT_EQ(M(M::TcpTunnelOpened{7, std::nullopt}).debug_text(),
            R"(TcpTunnelOpened { stream_id: 7, resolved_addr: None })");
  EXPECT_EQ(M(M::UploadAck{"u", UINT64_MAX}).debug_text(),
            R"(UploadAck { upload_id: "u", received_bytes: 18446744073709551615 })");
  EXPECT_EQ(M(M::Error{"c", "a\n\"b\" 中文"}).debug_text(), R"(Error { code: "c", message: "a\n\"b\" 中文" })");
}

TEST(WrpEventDebug, WelcomeSecretsAreRedacted) {
  M::Welcome w;
  w.host_id = "h";
  w.reconnect_ticket = "secret-ticket";
  w.udp_key_hex = std::string(64, 'a');
  w.udp_port = 4000;
  const std::string text = M(w).debug_text();
  EXPECT_EQ(text.find("secret-ticket"), std::string::npos);
  EXPECT_EQ(text.find("aaaa"), std::string::npos);
  EXPECT_NE(text.find("udp_port: Some(4000), udp_key_hex: Some(<REDACTED>), reconnect_ticket: Some(<REDACTED>)"),
            std::string::npos);
  w.reconnect_ticket.reset();
  EXPECT_NE(M(w).debug_text().find("reconnect_ticket: None"), std::string::npos);
}

TEST(WrpEventDebug, LongPayloadsAreShortenedWithTheirLength) {
  const std::string big(1'000'000, 'Q');
  const std::string text = M(M::DownloadChunk{"t", 0, false, big}).debug_text();
  EXPECT_EQ(text, "DownloadChunk { transfer_id: \"t\", offset: 0, eof: false, data_base64: \"" + std::string(256, 'Q') +
                      "\"… (1000000 bytes) }");
  // Cut at a character boundary: 255 ASCII bytes, then a 3-byte character.
  std::string clip(255, 'a');
  clip.append("中中");
  const std::string shown = M(M::ClipboardData{"", clip}).debug_text();
  EXPECT_NE(shown.find("\"" + std::string(255, 'a') + "\"… (261 bytes)"), std::string::npos);
  // Exactly 256 bytes are shown whole.
  EXPECT_EQ(M(M::ClipboardData{"", std::string(256, 'b')}).debug_text(),
            "ClipboardData { target_id: \"\", text: \"" + std::string(256, 'b') + "\" }");
}

}  // namespace
}  // namespace wevi_proto
