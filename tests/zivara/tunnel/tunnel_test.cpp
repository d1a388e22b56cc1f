// Host and controller tunnels joined by the in-process session pipe, with
// real TCP targets on 127.0.0.1 and curl as a real client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "proto/wire/tunnel_packet.hpp"
#include "support/peers.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/tunnel/oauth_bridge.hpp"
#include "zivara/tunnel/session_pipe.hpp"
#include "zivara/tunnel/targets.hpp"

namespace {

using namespace wevi_zivara::tunnel;
using namespace std::chrono_literals;
using wevi_test::connect_loopback;
using wevi_test::TcpTarget;

struct TestPolicy final : HostPolicy {
  std::string scope = "routable";
  bool terminal = true;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> audit;
  bool allows_zivara_terminal() override { return terminal; }
  std::string tcp_tunnel_scope() override { return scope; }
  LockState query_host_lock_state(std::string_view) override { return {}; }
  std::optional<std::string> check_mcp_permission(bool, std::string_view) override { return std::nullopt; }
  std::optional<std::string> check_controller_scope(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void on_security_event(std::string_view e, std::string_view, std::string_view detail) override {
    std::lock_guard lock(mutex);
    audit.emplace_back(std::string(e), std::string(detail));
  }
};

// Answers from a table; a stalled name never answers.
struct FakeDialer final : HostDialer {
  std::map<std::string, std::vector<asio::ip::tcp::endpoint>> names;
  bool connect_hangs = false;
  asio::awaitable<wevi_zivara::rt::IoResult<std::vector<asio::ip::tcp::endpoint>>> resolve(std::string name,
                                                                                           std::uint16_t) override {
    if (name == "stall.invalid") co_await wevi_zivara::rt::sleep_for(60s);
    auto it = names.find(name);
    if (it == names.end())
      co_return wevi_zivara::rt::io_fail(wevi_zivara::rt::IoErrorKind::other, "Name or service not known");
    co_return it->second;
  }
  asio::awaitable<wevi_zivara::rt::IoResult<asio::ip::tcp::socket>> connect(asio::ip::tcp::endpoint ep) override {
    if (connect_hangs) co_await wevi_zivara::rt::sleep_for(60s);
    co_return co_await system_dialer()->connect(ep);
  }
};

template <class T>
T run_on(wevi_zivara::rt::Runtime& rt, asio::awaitable<T> op) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(op), [&p](std::exception_ptr e, T v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v));
  });
  return f.get();
}

struct Fixture : ::testing::Test {
  wevi_zivara::rt::Runtime rt{2};
  std::shared_ptr<TestPolicy> policy = std::make_shared<TestPolicy>();
  std::shared_ptr<wevi_test::SessionPipe> pipe;

  void start(std::shared_ptr<HostDialer> dialer = system_dialer()) {
    HostTunnelContext ctx;
    ctx.policy = policy;
    ctx.session.session_id = "sess-1";
    ctx.session.e2ee_established = true;
    ctx.dialer = dialer;
    pipe = wevi_test::SessionPipe::create(rt.executor(), ctx);
  }
  void TearDown() override {
    if (pipe) pipe->end_session();
  }
  LocalPortForwardInfo forward_to(std::uint16_t port, std::string host = "127.0.0.1") {
    auto f =
        pipe->client().open_local_port_forward_with_origin("", "", 0, host, port, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(f) << (f ? "" : f.error());
    return f.value_or(LocalPortForwardInfo{});
  }
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

TEST_F(Fixture, ForwardEchoesThroughTheHost) {
  start();
  TcpTarget echo(wevi_test::echo_handler);
  const auto f = forward_to(echo.port());
  EXPECT_EQ(f.target_id, "primary-target");
  EXPECT_EQ(f.local_addr, "127.0.0.1:" + std::to_string(f.local_port));
  const int fd = connect_loopback(f.local_port);
  ASSERT_GE(fd, 0);
  const std::string data = pattern(3 << 20, 7);  // beyond the 2 MiB window each way
  std::thread writer([&] { wevi_test::write_all(fd, data.data(), data.size()); });
  EXPECT_EQ(wevi_test::read_n(fd, data.size()), data);
  writer.join();
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(wevi_test::wait_closed(fd));  // close 1 both ways ends the stream
  ::close(fd);
  const auto list = pipe->client().list_local_port_forwards();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bytes_tx, data.size());
  EXPECT_EQ(list[0].bytes_rx, data.size());
  EXPECT_EQ(list[0].total_connections, 1u);
}

TEST_F(Fixture, ThousandShortConnections) {
  start();
  TcpTarget echo(wevi_test::echo_handler);
  const auto f = forward_to(echo.port());
  const std::string kb = pattern(1024, 3);
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_loopback(f.local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wevi_test::write_all(fd, kb.data(), kb.size()));
    ASSERT_EQ(wevi_test::read_n(fd, kb.size()), kb) << "connection " << i;
    ::close(fd);
  }
  EXPECT_EQ(echo.accepted(), 1000u);
}

// A minimal HTTP target: GET /down answers `size` bytes, PUT stores the body.
struct HttpTarget {
  std::string body;
  std::mutex mutex;
  std::string received;
  std::unique_ptr<TcpTarget> tcp;
  explicit HttpTarget(std::string b) : body(std::move(b)) {
    tcp = std::make_unique<TcpTarget>([this](int fd) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
      if (head.starts_with("GET")) {
        const std::string h =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        wevi_test::write_all(fd, h.data(), h.size());
        wevi_test::write_all(fd, body.data(), body.size());
      } else {
        const auto at = head.find("Content-Length: ");
        const std::size_t n = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
        if (head.find("Expect: 100-continue") != std::string::npos)
          wevi_test::write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        std::string got = wevi_test::read_n(fd, n, 120s);
        {
          std::lock_guard lock(mutex);
          received = std::move(got);
        }
        const std::string h = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        wevi_test::write_all(fd, h.data(), h.size());
      }
      ::shutdown(fd, SHUT_WR);
    });
  }
};

TEST_F(Fixture, CurlMovesHundredMegabytesEachWay) {
  start();
  const std::size_t n = 100u << 20;
  HttpTarget http(pattern(n, 11));
  const auto f = forward_to(http.tcp->port());
  char dir[] = "/tmp/wevi-tunnel-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string up = std::string(dir) + "/up", down = std::string(dir) + "/down";
  const std::string upload = pattern(n, 29);
  std::ofstream(up, std::ios::binary).write(upload.data(), static_cast<std::streamsize>(upload.size()));
  const std::string url = "http://127.0.0.1:" + std::to_string(f.local_port);
  EXPECT_EQ(std::system(("curl -sS --fail --max-time 300 -o " + down + " " + url + "/down").c_str()), 0);
  std::ifstream in(down, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == http.body) << "download differs, " << got.size() << " bytes";
  EXPECT_EQ(std::system(("curl -sS --fail --max-time 300 -T " + up + " " + url + "/up").c_str()), 0);
  {
    std::lock_guard lock(http.mutex);
    EXPECT_TRUE(http.received == upload) << "upload differs, " << http.received.size() << " bytes";
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Fixture, SixtyFifthStreamAndSeventeenthForwardAreRefused) {
  start();
  TcpTarget hold(wevi_test::never_read_handler);
  const auto f = forward_to(hold.port());
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) fds.push_back(connect_loopback(f.local_port));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (hold.accepted() < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hold.accepted(), 64u);
  const auto requests = pipe->client_requests_sent();
  const int extra = connect_loopback(f.local_port);
  EXPECT_TRUE(wevi_test::wait_closed(extra));
  EXPECT_EQ(pipe->client_requests_sent(), requests);  // nothing asked of the host
  ::close(extra);
  for (int fd : fds) ::close(fd);

  for (int i = 1; i < 16; ++i) forward_to(hold.port());
  auto seventeenth =
      pipe->client().open_local_port_forward_with_origin("", "", 0, "127.0.0.1", 9, std::nullopt, std::nullopt, false);
  EXPECT_EQ(seventeenth ? "" : seventeenth.error(),
            "SESSION_LIMIT: maximum concurrent local port forwards (16) reached");
  EXPECT_EQ(pipe->client().close_local_port_forward(std::nullopt), 16u);
}

// A sink that records what the host queues, packets decoded.
struct RecordingSink final : HostSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::uint64_t data_bytes = 0;
  std::vector<wevi_proto::wire::TunnelClosePacket> closes;
  std::vector<wevi_proto::wire::TunnelAckPacket> acks;
  bool send_event(const wevi_proto::WrpRpcMessage& e, std::optional<std::uint64_t> req_id, SentFn sent) override {
    send_text(wevi_proto::serialize_rpc_reply(e, req_id));
    if (sent) sent();
    return true;
  }
  bool send_text(std::string t) override {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(t));
    cv.notify_all();
    return true;
  }
  bool send_packet(Bytes p) override {
    std::lock_guard lock(mutex);
    if (auto d = wevi_proto::wire::decode_tunnel_data(p)) data_bytes += d->data.size();
    if (auto c = wevi_proto::wire::TunnelClosePacket::decode(p)) closes.push_back(*c);
    if (auto a = wevi_proto::wire::TunnelAckPacket::decode(p)) acks.push_back(*a);
    cv.notify_all();
    return true;
  }
  template <class P>
  bool wait(P pred, std::chrono::seconds d = 30s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, d, [&] { return pred(); });
  }
};

struct HostOnly : ::testing::Test {
  wevi_zivara::rt::Runtime rt{2};
  std::shared_ptr<TestPolicy> policy = std::make_shared<TestPolicy>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<HostSessionTcpTunnels> host;
  void start(std::shared_ptr<HostDialer> dialer = system_dialer()) {
    HostTunnelContext ctx{rt.executor(), policy, sink, {}, dialer};
    ctx.session.e2ee_established = true;
    ctx.session.session_id = "sess-h";
    host = HostSessionTcpTunnels::create(ctx);
  }
  void TearDown() override {
    if (host) host->close_all();
  }
  void open(std::uint32_t id, std::string name, std::uint16_t port) {
    host->handle_open(wevi_proto::request::OpenTcpTunnel{id, "t", name, port, false}, id);
  }
  bool has_text(std::string_view part) {
    for (const auto& t : sink->texts)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(HostOnly, AtMostInitialCreditBeforeTheFirstAck) {
  start();
  TcpTarget talker([](int fd) {
    const std::string big = pattern(4 << 20, 1);
    wevi_test::write_all(fd, big.data(), big.size());
    wevi_test::never_read_handler(fd);
  });
  open(5, "127.0.0.1", talker.port());
  ASSERT_TRUE(sink->wait([&] { return sink->data_bytes == 524'288; }));
  host->handle_inbound_ack(5, 0);  // changes nothing
  host->handle_inbound_ack(5, 1000);
  ASSERT_TRUE(sink->wait([&] { return sink->data_bytes == 525'288; }));
  host->handle_inbound_ack(5, 10'000'000);  // capped at 2 MiB
  ASSERT_TRUE(sink->wait([&] { return sink->data_bytes == 525'288 + 2'097'152; }));
  host->handle_inbound_ack(5, 1);
  ASSERT_TRUE(sink->wait([&] { return sink->data_bytes == 525'288 + 2'097'153; }));
  std::lock_guard lock(sink->mutex);
  EXPECT_TRUE(has_text("\"tcp_tunnel_opened\""));
}

TEST(HostTunnelOverrun, OneBytePacketsToATargetThatDoesNotRead) {
  // One thread: nothing drains between the packets of the burst.
  asio::io_context io;
  auto policy = std::make_shared<TestPolicy>();
  auto sink = std::make_shared<RecordingSink>();
  HostTunnelContext ctx{io.get_executor(), policy, sink, {}, system_dialer()};
  ctx.session.e2ee_established = true;
  auto host = HostSessionTcpTunnels::create(ctx);
  std::atomic<bool> target_closed{false};
  TcpTarget mute([&](int fd) { target_closed = wevi_test::wait_closed(fd, 60s); });
  host->handle_open(wevi_proto::request::OpenTcpTunnel{9, "t", "127.0.0.1", mute.port(), false}, 1);
  while (host->stream_count() == 0) io.run_one_for(30s);
  const std::uint8_t one = 'x';
  for (int i = 0; i < 8192; ++i) host->handle_inbound_data(9, ByteView(&one, 1));
  EXPECT_TRUE(sink->closes.empty());
  EXPECT_EQ(host->stream_count(), 1u);
  host->handle_inbound_data(9, ByteView(&one, 1));  // 8,193 × 256 > 2 MiB
  ASSERT_EQ(sink->closes.size(), 1u);
  EXPECT_EQ(sink->closes[0], (wevi_proto::wire::TunnelClosePacket{9, 2}));
  EXPECT_EQ(host->stream_count(), 0u);
  host->handle_inbound_data(9, ByteView(&one, 1));  // ignored now
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!target_closed && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_TRUE(target_closed);
  EXPECT_EQ(sink->closes.size(), 1u);
  host->close_all();
}

TEST_F(HostOnly, ResolvedAddressesAreCheckedAndOnlyTheyAreDialled) {
  auto dialer = std::make_shared<FakeDialer>();
  TcpTarget echo(wevi_test::echo_handler);
  const auto v4 = [](const char* a, std::uint16_t p) { return asio::ip::tcp::endpoint(asio::ip::make_address(a), p); };
  dialer->names["mixed.test"] = {v4("93.184.216.34", 80), v4("169.254.169.254", 80)};
  dialer->names["local.test"] = {v4("127.0.0.1", echo.port())};
  dialer->names["empty.test"] = {};
  start(dialer);
  open(1, "mixed.test", 80);
  open(2, "missing.invalid", 80);
  open(3, "empty.test", 80);
  open(4, " [local.test] ", echo.port());
  open(5, "stall.invalid", 80);
  ASSERT_TRUE(sink->wait([&] { return sink->texts.size() == 5; }, 60s));
  std::lock_guard lock(sink->mutex);
  EXPECT_TRUE(has_text("PERM_TUNNEL_TARGET_BLOCKED: link-local / cloud metadata SSRF target 169.254.169.254"));
  EXPECT_TRUE(has_text("DNS lookup failed for missing.invalid:80: Name or service not known"));
  EXPECT_TRUE(has_text("no addresses resolved for empty.test:80"));
  EXPECT_TRUE(has_text("\"resolved_addr\":\"127.0.0.1:" + std::to_string(echo.port())));
  EXPECT_TRUE(has_text("DNS lookup timed out for stall.invalid:80"));
  // The five opens run at once, so their audit records come in any order.
  std::lock_guard alock(policy->mutex);
  const auto blocked = std::find_if(policy->audit.begin(), policy->audit.end(),
                                    [](const auto& a) { return a.first == "tcp_tunnel_ssrf_blocked"; });
  ASSERT_NE(blocked, policy->audit.end());
  EXPECT_EQ(blocked->second,
            "target=mixed.test:80 ip=169.254.169.254 reason=link-local / cloud metadata SSRF target 169.254.169.254 "
            "(169.254.0.0/16) is blocked");
}

TEST_F(HostOnly, ConnectorThatNeverAnswers) {
  auto dialer = std::make_shared<FakeDialer>();
  dialer->connect_hangs = true;
  const auto ep = [](const char* a) { return asio::ip::tcp::endpoint(asio::ip::make_address(a), 7000); };
  dialer->names["four.test"] = {ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3"), ep("10.0.0.4")};
  dialer->names["two.test"] = {ep("10.0.0.1"), ep("10.0.0.2")};
  start(dialer);
  open(1, "four.test", 7000);
  open(2, "two.test", 7000);
  ASSERT_TRUE(sink->wait([&] { return sink->texts.size() == 2; }, 60s));
  std::lock_guard lock(sink->mutex);
  EXPECT_TRUE(has_text("connection to four.test:7000 timed out after 6s"));
  EXPECT_TRUE(has_text("unable to connect to two.test:7000: connect to 10.0.0.2:7000 timed out after 2s"));
}

TEST_F(HostOnly, RefusalsInOrder) {
  start();
  open(0, "127.0.0.1", 80);
  policy->scope = "disabled";
  open(1, "127.0.0.1", 80);
  host->handle_open(wevi_proto::request::OpenTcpTunnel{2, "t", "  ", 80, false}, 2);
  std::lock_guard lock(sink->mutex);
  ASSERT_EQ(sink->texts.size(), 3u);
  EXPECT_NE(sink->texts[0].find("INVALID_ARGUMENT: stream_id, zivara_host, and zivara_port (1..=65535) must be valid"),
            std::string::npos);
  EXPECT_NE(sink->texts[1].find("PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host"),
            std::string::npos);
}

TEST_F(Fixture, SessionEndAbortsEverythingAndLeaksNoDescriptor) {
  TcpTarget echo(wevi_test::echo_handler);
  const auto cycle = [&] {
    start(std::make_shared<FakeDialer>());
    const auto f = forward_to(echo.port());
    const int fd = connect_loopback(f.local_port);
    wevi_test::write_all(fd, "ping", 4);
    EXPECT_EQ(wevi_test::read_n(fd, 4), "ping");
    // The host's credit for the 4 bytes and the echo: everything it sends before the end.
    EXPECT_TRUE(wevi_test::wait_until([&] { return pipe->host_packets_sent() == 2; }));
    pipe->host().tcp().handle_open(wevi_proto::request::OpenTcpTunnel{777, "t", "stall.invalid", 1, false}, 99);
    const auto before = pipe->host_packets_sent();
    auto tcp = pipe->host().tcp_ptr();
    pipe->end_session();
    EXPECT_TRUE(wevi_test::wait_closed(fd));
    ::close(fd);
    EXPECT_EQ(pipe->host_packets_sent(), before);
    EXPECT_EQ(tcp->stream_count(), 0u);
    EXPECT_EQ(tcp->dial_task_count(), 0u);
    EXPECT_TRUE(pipe->client().list_local_port_forwards().empty());
    EXPECT_EQ(tcp->try_reserve_dial(5).error().code, "SESSION_LOST");
    pipe.reset();
  };
  cycle();
  const auto settle = [] { std::this_thread::yield(); };
  const int fds = wevi_test::open_fd_count();
  for (int i = 0; i < 1000; ++i) cycle();
  // Closing is asynchronous on the runtime's threads: wait for it by deadline.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (wevi_test::open_fd_count() > fds && std::chrono::steady_clock::now() < deadline) settle();
  EXPECT_LE(wevi_test::open_fd_count(), fds);
}

}  // namespace
