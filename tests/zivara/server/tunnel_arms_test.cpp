// Loopback and TCP tunnels through our host and the test controller, to a
// Python TCP service on 127.0.0.1, and to one at a routable address inside a
// namespace pair (host and controller in one namespace, service in the other).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "proto/wire/tunnel_packet.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/sanitizers.hpp"
#include "term_fixture.hpp"
#include "zivara/tunnel/stream_core.hpp"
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
  // The limit, with tunnels that outlive the test's slowest pace.
  for (int i = 0; i < 8; ++i) {
    auto r = s.call(WrpRpcRequest(loopback("t" + std::to_string(i), echo.port)), 10 + i);
    ASSERT_TRUE(is_opened(r)) << r.text;
  }
  EXPECT_EQ(error_code(s.call(WrpRpcRequest(loopback("t8", echo.port)), 30)), "SESSION_LIMIT");
  EXPECT_EQ(error_code(s.call(WrpRpcRequest(loopback("low", 1023)), 31)), "PERM_PRIVILEGED_PORT_BLOCKED");
  EXPECT_EQ(error_code(s.call(WrpRpcRequest(loopback("bad.id", echo.port)), 32)), "INVALID_ARGUMENT");
  for (int i = 0; i < 8; ++i) {
    auto closed = s.call(WrpRpcRequest(rq::CloseLoopbackTunnel{"t" + std::to_string(i)}), 40 + i);
    ASSERT_TRUE(closed.message && closed.message->get<ev::LoopbackTunnelClosed>()) << closed.text;
  }

  // The time to live: eight short-lived tunnels end by it (one may already have
  // ended while the others were opened on a slow machine).
  for (int i = 0; i < 8; ++i) {
    auto r = s.call(WrpRpcRequest(loopback("u" + std::to_string(i), echo.port, 1)), 50 + i);  // ttl 1 -> 5 s
    ASSERT_TRUE(is_opened(r)) << r.text;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    auto e = s.event([](const wevi_proto::WrpRpcMessage& m) {
      const auto* c = m.get<ev::LoopbackTunnelClosed>();
      return c != nullptr && c->tunnel_id.starts_with("u");
    });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message->get<ev::LoopbackTunnelClosed>()->reason, "ttl_expired");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Ended tunnels are pruned before the count.
  auto again = s.call(WrpRpcRequest(loopback("t9", echo.port)), 60);
  EXPECT_TRUE(is_opened(again)) << again.text;
}

// The number on the last complete line of the service's output that starts
// with `prefix` (its running total), 0 before the first.
std::uint64_t last_total(wevi_test::Peer& p, std::string_view prefix) {
  std::istringstream in(p.log());
  std::string line;
  std::uint64_t v = 0;
  while (std::getline(in, line))
    if (!in.eof() && line.starts_with(prefix)) v = std::stoull(line.substr(prefix.size()));
  return v;
}

TEST_F(TunnelArmsTest, FastServiceAndControllerThatReadsNothingKeepHostMemoryBounded) {
  Service zeros("zeros");
  ASSERT_NE(zeros.port, 0) << zeros.peer.describe();
  auto s = ctl();
  auto opened = s.call(WrpRpcRequest(loopback("flood", zeros.port)), 10);
  ASSERT_TRUE(is_opened(opened)) << opened.text;
  const auto before = wevi_test::memory_in_use();
  // From here the controller reads nothing: the service stalls once the
  // host's reader has paused and the socket buffers are full.
  std::uint64_t last = 0;
  int still = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (still < 8 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto now = last_total(zeros.peer, "sent ");
    still = now == last ? still + 1 : 0;
    last = now;
    ASSERT_LT(wevi_test::memory_in_use(), before + (64u << 20)) << "after the service wrote " << last << " bytes";
  }
  EXPECT_EQ(still, 8) << "the service kept writing: " << last << " bytes";
  EXPECT_GT(last, 1u << 20) << "the host read less than its unsent limit";
  EXPECT_LT(last, 256u << 20);
  EXPECT_LT(wevi_test::memory_in_use(), before + (64u << 20));
}

TEST_F(TunnelArmsTest, LoopbackWritesAreCheckedBeforeTheyAreQueued) {
  Service echo("echo");
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  auto s = ctl();
  ASSERT_TRUE(is_opened(s.call(WrpRpcRequest(loopback("w", echo.port)), 10)));
  const auto b64 = [](std::size_t bytes) { return wevi_zivara::ws::base64_encode(std::string(bytes, 'q')); };
  struct Case {
    const char* name;
    std::string tunnel, data;
    const char* code;  // "" answers action_ok
    const char* text;
  };
  const Case cases[] = {
      {"largest chunk", "w", b64(65'536), "", ""},
      {"one byte more", "w", b64(65'537), "INVALID_ARGUMENT",
       "INVALID_ARGUMENT: loopback tunnel write chunk exceeds 64 KiB limit"},
      {"text over 98,304 bytes", "w", std::string(98'305, 'A'), "INVALID_ARGUMENT",
       "INVALID_ARGUMENT: loopback tunnel write chunk exceeds 64 KiB limit"},
      {"not base64", "w", "%%%%", "bad_base64", "invalid loopback tunnel base64"},
      {"unknown tunnel", "nope", b64(3), "unknown_tunnel", "loopback tunnel not found"},
      {"blank", "w", "   ", "", ""},
  };
  std::uint64_t id = 20;
  for (const auto& c : cases) {
    auto r = s.call(WrpRpcRequest(rq::LoopbackTunnelWrite{c.tunnel, c.data, false}), ++id);
    if (*c.code) {
      EXPECT_EQ(error_code(r), c.code) << c.name;
      EXPECT_THAT(r.text, testing::HasSubstr(c.text)) << c.name;
    } else {
      EXPECT_TRUE(r.message && r.message->get<ev::ActionOk>()) << c.name << ": " << r.text;
    }
  }
  // The end of the stream: the service answers with its own end after the
  // echo. Only the accepted chunk came back; the refused ones were never queued.
  auto eof = s.call(WrpRpcRequest(rq::LoopbackTunnelWrite{"w", "", true}), ++id);
  ASSERT_TRUE(eof.message && eof.message->get<ev::ActionOk>()) << eof.text;
  std::size_t echoed = 0;
  for (;;) {
    auto e = s.event([](const wevi_proto::WrpRpcMessage& m) { return m.get<ev::LoopbackTunnelData>() != nullptr; });
    ASSERT_TRUE(e.has_value()) << "after " << echoed << " bytes";
    const auto* d = e->message->get<ev::LoopbackTunnelData>();
    echoed += wevi_zivara::ws::base64_decode(d->data_base64)->size();
    if (d->eof) break;
  }
  EXPECT_EQ(echoed, 65'536u);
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
    ++stream;
    auto r = s.call(WrpRpcRequest(rq::OpenTcpTunnel{stream, "host", c.host, echo.port, false}), stream);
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

// ---- A TCP tunnel to a routable address, inside a namespace pair

namespace netns = wevi_test::netns;

// What the host sent on one tunnel stream: its data and the credit it granted.
struct StreamView {
  std::uint32_t id;
  std::string data;
  std::uint64_t credit = 0;

  void take(const std::vector<std::uint8_t>& p) {
    namespace wire = wevi_proto::wire;
    if (p.empty()) return;
    if (p[0] == 0x30) {
      if (auto d = wire::decode_tunnel_data(p); d && d->stream_id == id)
        data.append(reinterpret_cast<const char*>(d->data.data()), d->data.size());
    } else if (p[0] == 0x31) {
      if (auto a = wire::TunnelAckPacket::decode(p); a && a->stream_id == id) credit += a->credit;
    }
  }
  // Reads packets until `done` holds; false on a timeout or the session's end.
  template <class F>
  bool until(TestController& c, F done) {
    while (!done()) {
      auto p = c.packet();
      if (!p) return false;
      take(*p);
    }
    return true;
  }
};

std::vector<std::uint8_t> ack_packet(std::uint32_t stream, std::uint32_t credit) {
  std::vector<std::uint8_t> p{0x31};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(stream >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(credit >> (8 * i)));
  return p;
}

// Threads of this process named `name`.
std::set<pid_t> threads_named(std::string_view name) {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) out.insert(std::stoi(e.path().filename().string()));
  }
  return out;
}

bool thread_in_netns(pid_t tid, const std::string& ns) {
  struct stat want{}, got{};
  return ::stat(("/run/netns/" + ns).c_str(), &want) == 0 &&
         ::stat(("/proc/self/task/" + std::to_string(tid) + "/ns/net").c_str(), &got) == 0 &&
         want.st_ino == got.st_ino && want.st_dev == got.st_dev;
}

TEST(TunnelNetnsTest, TcpTunnelToARoutableAddressFollowsTheCredit) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  // The service in b, on b's own address.
  wevi_test::Peer echo({"/usr/bin/python3", std::string(WEVI_SERVER_TEST_DIR) + "/tcp_service.py", "echo", "10.77.0.2"},
                       pair.b.name());
  const auto line = echo.wait_line("listening ");
  ASSERT_TRUE(line.has_value()) << echo.describe();
  const auto service_port = static_cast<std::uint16_t>(std::stoi(*line));

  // Our host in a: its service thread, on which its sessions open every
  // socket, is started from there and so lives there.
  auto backend = std::make_shared<NiceFakeHostBackend>(unique_host_id());
  backend->terminals = true;
  backend->set_tunnel_scope("routable");
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop;
  const auto others = threads_named("wevi-wrp-server");
  const auto host_port = netns::in_netns(pair.a.name(), [&]() -> std::uint16_t {
    auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
    stop.emplace(std::move(tx));
    return wevi_zivara::server::spawn_wrp_host_server("127.0.0.1:0", backend, rx).value_or(0);
  });
  ASSERT_NE(host_port, 0);
  // The thread names itself once it runs.
  std::set<pid_t> ours;
  ASSERT_TRUE(eventually([&] {
    ours.clear();
    std::ranges::set_difference(threads_named("wevi-wrp-server"), others, std::inserter(ours, ours.end()));
    return !ours.empty();
  }));
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_TRUE(thread_in_netns(*ours.begin(), pair.a.name())) << "the host would dial from the root namespace";

  netns::in_netns(pair.a.name(), [&] {
    auto c = std::make_unique<TestController>();
    ASSERT_TRUE(c->connect(host_port) && c->upgrade() && c->handshake());
    c->send_request(WrpRpcRequest(c->hello(*backend->pin)), 1);
    auto welcome = c->receive();
    ASSERT_TRUE(welcome.message && welcome.message->get<ev::Welcome>()) << welcome.text;
    Ctl s(std::move(c));
    auto opened = s.call(WrpRpcRequest(rq::OpenTcpTunnel{5, "host", "10.77.0.2", service_port, false}), 10);
    auto* o = opened.message ? opened.message->get<ev::TcpTunnelOpened>() : nullptr;
    ASSERT_NE(o, nullptr) << opened.text;
    EXPECT_THAT(o->resolved_addr.value_or(""), testing::HasSubstr("10.77.0.2"));

    constexpr std::size_t kCredit = wevi_zivara::tunnel::kInitialCredit;
    constexpr std::size_t kMore = 65'536;
    std::mt19937 rng(11);
    std::string sent(kCredit + kMore, '\0');
    for (auto& ch : sent) ch = static_cast<char>(rng());
    const auto send_range = [&](std::size_t from, std::size_t to) {
      for (std::size_t at = from; at < to; at += 32'768)
        if (!s.c().send_packet(
                data_packet(5, std::string_view(sent).substr(at, std::min<std::size_t>(32'768, to - at)))))
          return false;
      return true;
    };
    StreamView view{5, {}, 0};
    // Our whole initial credit; the rest once the host has granted more as it wrote to the service.
    ASSERT_TRUE(send_range(0, kCredit));
    ASSERT_TRUE(view.until(s.c(), [&] { return view.credit >= kMore; })) << "credit " << view.credit;
    ASSERT_TRUE(send_range(kCredit, sent.size()));
    // The host forwards the echo up to the credit we gave it, and holds the rest.
    ASSERT_TRUE(view.until(s.c(), [&] { return view.data.size() >= kCredit; }));
    EXPECT_EQ(view.data.size(), kCredit);
    ASSERT_TRUE(eventually([&] { return last_total(echo, "echoed ") >= sent.size(); })) << "the service echoed it all";
    // What the host sent before this reply is all read now.
    auto ping = s.call(WrpRpcRequest(rq::ListTargets{}), 11);
    ASSERT_TRUE(ping.message && ping.message->get<ev::TargetsSnapshot>()) << ping.text;
    for (auto n = s.c().kept_packets(); n > 0; --n) view.take(*s.c().packet());
    EXPECT_EQ(view.data.size(), kCredit) << "the host sent beyond its credit";
    // More credit: the rest comes.
    ASSERT_TRUE(s.c().send_packet(ack_packet(5, kMore)));
    ASSERT_TRUE(view.until(s.c(), [&] { return view.data.size() >= sent.size(); }));
    EXPECT_TRUE(view.data == sent) << "the echoed bytes differ";
    ASSERT_TRUE(s.c().send_packet(close_packet(5)));
  });
  stop->send(true);
  EXPECT_TRUE(eventually([&] { return backend.use_count() == 1; }));
}

}  // namespace
