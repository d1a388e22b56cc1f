// Loopback and TCP tunnels through our host and the test controller, to a
// Python TCP service on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "proto/wire/tunnel_packet.hpp"
#include "support/peers.hpp"
#include "term_fixture.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using namespace wevi_test::host;
namespace rq = wevi_proto::request;
namespace ev = wevi_proto::event;
using wevi_proto::WrpRpcRequest;

// tcp_service.py in `mode`, with its port.
struct Service {
  explicit Service(const std::string& mode)
      : peer({"/usr/bin/python3", std::string(WEVI_SERVER_TEST_DIR) + "/tcp_service.py", mode}) {
    auto line = peer.wait_line("listening ");
    if (line) port = static_cast<std::uint16_t>(std::stoi(*line));
  }
  wevi_test::Peer peer;
  std::uint16_t port = 0;
};

rq::OpenLoopbackTunnel loopback(std::string id, std::uint16_t port, std::optional<std::uint32_t> ttl = std::nullopt) {
  return rq::OpenLoopbackTunnel{std::move(id), "host", port, ttl, false};
}

bool is_opened(const Received& r) { return r.message && r.message->get<ev::LoopbackTunnelOpened>(); }

std::string to_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

using TunnelArmsTest = TermFixture;

TEST_F(TunnelArmsTest, LoopbackTunnelRoundTripsOneMebibyte) {
  Service echo("echo");
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(loopback("echo-1", echo.port)), 10);
  ASSERT_TRUE(is_opened(opened)) << opened.text;

  std::mt19937 rng(7);
  std::string sent(1 << 20, '\0');
  for (auto& c : sent) c = static_cast<char>(rng());
  std::string got;
  auto take_data = [&](const wevi_proto::WrpRpcMessage& m) { return m.get<ev::LoopbackTunnelData>() != nullptr; };
  std::uint64_t id = 100;
  for (std::size_t at = 0; at < sent.size(); at += 49'152) {
    const auto chunk = std::string_view(sent).substr(at, 49'152);
    rq::LoopbackTunnelWrite w{"echo-1", wevi_zivara::ws::base64_encode(chunk), false};
    auto ok = s.call(WrpRpcRequest(w), ++id);
    ASSERT_TRUE(ok.message && ok.message->get<ev::ActionOk>()) << ok.text;
  }
  while (got.size() < sent.size()) {
    auto e = s.event(take_data);
    ASSERT_TRUE(e.has_value()) << "after " << got.size() << " bytes";
    auto bytes = wevi_zivara::ws::base64_decode(e->message->get<ev::LoopbackTunnelData>()->data_base64);
    ASSERT_TRUE(bytes.has_value());
    got += to_text(*bytes);
  }
  EXPECT_TRUE(got == sent) << "the echoed bytes differ";

  auto closed = s.call(WrpRpcRequest(rq::CloseLoopbackTunnel{"echo-1"}), 200);
  auto* c = closed.message ? closed.message->get<ev::LoopbackTunnelClosed>() : nullptr;
  ASSERT_NE(c, nullptr) << closed.text;
  EXPECT_EQ(c->reason, "closed_by_client");
}

TEST_F(TunnelArmsTest, NinthLoopbackTunnelIsRefusedAndTtlEndsThem) {
  Service echo("echo");
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  auto s = ctl();
  for (int i = 0; i < 8; ++i) {
    auto r = s.call(WrpRpcRequest(loopback("t" + std::to_string(i), echo.port, 1)), 10 + i);  // ttl 1 -> 5 s
    ASSERT_TRUE(is_opened(r)) << r.text;
  }
  EXPECT_EQ(error_code(s.call(WrpRpcRequest(loopback("t8", echo.port)), 30)), "SESSION_LIMIT");
  EXPECT_EQ(error_code(s.call(WrpRpcRequest(loopback("low", 1023)), 31)), "PERM_PRIVILEGED_PORT_BLOCKED");
  EXPECT_EQ(error_code(s.call(WrpRpcRequest(loopback("bad.id", echo.port)), 32)), "INVALID_ARGUMENT");

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    auto e = s.event([](const wevi_proto::WrpRpcMessage& m) { return m.get<ev::LoopbackTunnelClosed>() != nullptr; });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message->get<ev::LoopbackTunnelClosed>()->reason, "ttl_expired");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Ended tunnels are pruned before the count.
  auto again = s.call(WrpRpcRequest(loopback("t9", echo.port)), 40);
  EXPECT_TRUE(is_opened(again)) << again.text;
}

std::size_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

std::uint64_t written_by(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t v = 0;
  while (in >> key >> v)
    if (key == "wchar:") return v;
  return 0;
}

TEST_F(TunnelArmsTest, FastServiceAndControllerThatReadsNothingKeepHostMemoryBounded) {
  Service zeros("zeros");
  ASSERT_NE(zeros.port, 0) << zeros.peer.describe();
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(loopback("flood", zeros.port)), 10);
  ASSERT_TRUE(is_opened(opened)) << opened.text;
  const auto before = rss_bytes();
  // From here the controller reads nothing: the service stalls once the
  // host's reader has paused and the socket buffers are full.
  std::uint64_t last = 0;
  int still = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (still < 8 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto now = written_by(zeros.peer.pid());
    still = now == last ? still + 1 : 0;
    last = now;
    ASSERT_LT(rss_bytes(), before + (64u << 20)) << "after the service wrote " << last << " bytes";
  }
  EXPECT_EQ(still, 8) << "the service kept writing: " << last << " bytes";
  EXPECT_LT(last, 256u << 20);
  EXPECT_LT(rss_bytes(), before + (64u << 20));
}

// ---- TCP tunnels

std::vector<std::uint8_t> data_packet(std::uint32_t stream, std::string_view bytes) {
  std::vector<std::uint8_t> p{0x30};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(stream >> (8 * i)));
  p.insert(p.end(), bytes.begin(), bytes.end());
  return p;
}

std::vector<std::uint8_t> close_packet(std::uint32_t stream) {
  std::vector<std::uint8_t> p{0x32};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(stream >> (8 * i)));
  p.push_back(0x03);
  return p;
}

// Echoed tunnel data of `stream` until `want` bytes came.
std::string tunnel_bytes(TestController& c, std::uint32_t stream, std::size_t want) {
  std::string got;
  while (got.size() < want) {
    auto p = c.packet_of(0x30);
    if (!p) break;
    auto d = wevi_proto::wire::decode_tunnel_data(*p);
    if (!d || d->stream_id != stream) continue;
    got.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
  }
  return got;
}

TEST_F(TunnelArmsTest, TcpTunnelCarriesPacketsAndTheDisabledScopeDropsThem) {
  Service echo("echo");
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  backend_->set_tunnel_scope("loopback_only");
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(rq::OpenTcpTunnel{7, "host", " 127.0.0.1 ", echo.port, false}), 10);
  auto* o = opened.message ? opened.message->get<ev::TcpTunnelOpened>() : nullptr;
  ASSERT_NE(o, nullptr) << opened.text;
  EXPECT_EQ(o->stream_id, 7u);

  ASSERT_TRUE(s.c().send_packet(data_packet(7, "first ")));
  EXPECT_EQ(tunnel_bytes(s.c(), 7, 6), "first ");
  // While the scope is "disabled" the packet is dropped; the next one, after
  // the scope is back, is the only one echoed.
  backend_->set_tunnel_scope("disabled");
  ASSERT_TRUE(s.c().send_packet(data_packet(7, "dropped ")));
  auto refused = s.call(WrpRpcRequest(rq::OpenTcpTunnel{8, "host", "127.0.0.1", echo.port, false}), 11);
  EXPECT_EQ(error_code(refused), "PERM_TUNNEL_TARGET_BLOCKED");
  backend_->set_tunnel_scope("loopback_only");
  ASSERT_TRUE(s.c().send_packet(data_packet(7, "second")));
  EXPECT_EQ(tunnel_bytes(s.c(), 7, 6), "second");
  ASSERT_TRUE(s.c().send_packet(close_packet(7)));

  EXPECT_EQ(error_code(s.call(WrpRpcRequest(rq::OpenTcpTunnel{0, "host", "127.0.0.1", echo.port, false}), 12)),
            "INVALID_ARGUMENT");
}

TEST_F(TunnelArmsTest, TheHostsScopeDecidesWhatADialMayReach) {
  Service echo("echo");
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  struct Case {
    const char* scope;
    const char* host;
    const char* code;  // "" opens
  };
  // 10.77.0.2 is refused before any packet is sent.
  const Case cases[] = {{"routable", "127.0.0.1", ""},
                        {"loopback_only", "10.77.0.2", "PERM_TUNNEL_TARGET_BLOCKED"},
                        {"loopback_only", "[127.0.0.1]", ""}};
  auto s = ctl();
  std::uint32_t stream = 20;
  for (const auto& c : cases) {
    backend_->set_tunnel_scope(c.scope);
    auto r = s.call(WrpRpcRequest(rq::OpenTcpTunnel{++stream, "host", c.host, echo.port, false}), stream);
    if (*c.code) {
      EXPECT_EQ(error_code(r), c.code) << c.scope << " " << c.host;
    } else {
      EXPECT_TRUE(r.message && r.message->get<ev::TcpTunnelOpened>()) << c.scope << " " << c.host << ": " << r.text;
    }
  }
  const auto audit = backend_->audit();
  EXPECT_TRUE(
      std::any_of(audit.begin(), audit.end(), [](const auto& a) { return a.event == "tcp_tunnel_ssrf_blocked"; }));
}

TEST_F(TunnelArmsTest, DisabledScopeAnswersBeforeTheLockCheck) {
  backend_->set_tunnel_scope("disabled");
  backend_->screen_locked = true;
  auto s = ctl();
  auto r = s.call(WrpRpcRequest(rq::OpenTcpTunnel{0, "host", "", 0, false}), 10);
  EXPECT_EQ(error_code(r), "PERM_TUNNEL_TARGET_BLOCKED") << r.text;
  backend_->set_tunnel_scope("loopback_only");
  EXPECT_EQ(error_code(s.call(WrpRpcRequest(rq::OpenTcpTunnel{1, "host", "127.0.0.1", 9, false}), 11)),
            "HOST_SCREEN_LOCKED");
}

}  // namespace
