// Loopback tunnels and the callback bridge over the in-process session pipe,
// against real listeners on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "zivara/rt/runtime.hpp"
#include "zivara/tunnel/oauth_bridge.hpp"
#include "zivara/tunnel/session_pipe.hpp"
#include "zivara/tunnel/targets.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using namespace wevi_zivara::tunnel;
using namespace std::chrono_literals;
using wevi_proto::WrpRpcMessage;
using wevi_proto::WrpRpcRequest;
namespace request = wevi_proto::request;

struct OpenPolicy final : HostPolicy {
  std::string scope = "routable";
  bool allows_zivara_terminal() override { return true; }
  std::string tcp_tunnel_scope() override { return scope; }
  LockState query_host_lock_state(std::string_view) override { return {}; }
  std::optional<std::string> check_mcp_permission(bool, std::string_view) override { return std::nullopt; }
  std::optional<std::string> check_controller_scope(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void on_security_event(std::string_view, std::string_view, std::string_view) override {}
};

struct Loopback : ::testing::Test {
  wevi_zivara::rt::Runtime rt{2};
  std::shared_ptr<OpenPolicy> policy = std::make_shared<OpenPolicy>();
  std::shared_ptr<wevi_test::SessionPipe> pipe;
  void SetUp() override {
    HostTunnelContext ctx;
    ctx.policy = policy;
    ctx.session.e2ee_established = true;
    pipe = wevi_test::SessionPipe::create(rt.executor(), ctx);
  }
  void TearDown() override { pipe->end_session(); }

  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> p;
    auto f = p.get_future();
    auto body = [](asio::awaitable<T> o, std::promise<T>& pr) -> asio::awaitable<void> {
      pr.set_value(co_await std::move(o));
    };
    asio::co_spawn(rt.executor(), body(std::move(op), p), asio::detached);
    return f.get();
  }
  std::expected<WrpRpcMessage, std::string> call(WrpRpcRequest r) {
    auto client = pipe->client_ptr();
    return run([](std::shared_ptr<ClientTunnels> c,
                  WrpRpcRequest req) -> asio::awaitable<std::expected<WrpRpcMessage, std::string>> {
      co_return co_await c->port().call_rpc(req, 30);
    }(client, std::move(r)));
  }
  std::string error_message(const std::expected<WrpRpcMessage, std::string>& r) {
    if (!r) return "call failed: " + r.error();
    const auto* e = r->get<wevi_proto::event::Error>();
    return e ? e->code + " / " + e->message : "<no error>";
  }
  // Bytes received on the tunnel until its end was reported, by deadline.
  std::pair<std::string, bool> gather(const std::string& id, std::size_t want) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = pipe->client().loopback_take(id);
      if (!t) return {out, false};
      out.append(t->bytes.begin(), t->bytes.end());
      if (t->ended || out.size() >= want) return {out, t->ended};
      std::this_thread::sleep_for(5ms);
    }
    return {out, false};
  }
};

TEST_F(Loopback, EchoesAndEndsWithEndOfInput) {
  wevi_test::TcpTarget echo(wevi_test::echo_handler);
  pipe->client().loopback_expect("t1");
  auto opened = call(request::OpenLoopbackTunnel{"t1", "x", echo.port(), std::nullopt, false});
  ASSERT_TRUE(opened && opened->get<wevi_proto::event::LoopbackTunnelOpened>()) << error_message(opened);
  auto w =
      call(request::LoopbackTunnelWrite{"t1", wevi_zivara::ws::base64_encode(std::string("hello loopback")), true});
  ASSERT_TRUE(w && w->get<wevi_proto::event::ActionOk>()) << error_message(w);
  const auto [got, ended] = gather("t1", 1 << 20);
  EXPECT_EQ(got, "hello loopback");
  EXPECT_TRUE(ended);
  EXPECT_EQ(error_message(call(request::LoopbackTunnelWrite{"t1", "", false})),
            "unknown_tunnel / loopback tunnel not found");
  auto closed = call(request::CloseLoopbackTunnel{"never-opened"});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->get<wevi_proto::event::LoopbackTunnelClosed>()->reason, "closed_by_client");
}

TEST_F(Loopback, RefusalsWithTheirTexts) {
  wevi_test::TcpTarget echo(wevi_test::echo_handler);
  EXPECT_EQ(error_message(call(request::OpenLoopbackTunnel{"a/b", "x", echo.port(), std::nullopt, false})),
            "INVALID_ARGUMENT / INVALID_ARGUMENT: invalid tunnel_id");
  EXPECT_EQ(error_message(call(request::OpenLoopbackTunnel{std::string(65, 'a'), "x", echo.port(), {}, false})),
            "INVALID_ARGUMENT / INVALID_ARGUMENT: invalid tunnel_id");
  EXPECT_EQ(error_message(call(request::OpenLoopbackTunnel{"p", "x", 1023, std::nullopt, false})),
            "PERM_PRIVILEGED_PORT_BLOCKED / 仅允许转发本机 1024..=65535 非特权本地回调端口");
  std::uint16_t unused;
  {
    wevi_test::TcpTarget gone(wevi_test::echo_handler);
    unused = gone.port();
  }
  EXPECT_EQ(error_message(call(request::OpenLoopbackTunnel{"q", "x", unused, std::nullopt, false})),
            "tunnel_connect_failed / 远端本机 127.0.0.1:" + std::to_string(unused) + " 未监听");
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(call(request::OpenLoopbackTunnel{"n" + std::to_string(i), "x", echo.port(), {}, false}));
  EXPECT_EQ(error_message(call(request::OpenLoopbackTunnel{"n0", "x", echo.port(), {}, false})),
            "INVALID_ARGUMENT / INVALID_ARGUMENT: tunnel_id is already active");
  EXPECT_EQ(error_message(call(request::OpenLoopbackTunnel{"ninth", "x", echo.port(), {}, false})),
            "SESSION_LIMIT / 并发本地回调隧道已达上限");
  EXPECT_EQ(error_message(call(request::LoopbackTunnelWrite{"n1", "!!!", false})),
            "bad_base64 / invalid loopback tunnel base64");
  EXPECT_EQ(error_message(call(request::LoopbackTunnelWrite{"n1", std::string(98'305, 'A'), false})),
            "INVALID_ARGUMENT / INVALID_ARGUMENT: loopback tunnel write chunk exceeds 64 KiB limit");
  policy->scope = "disabled";
  EXPECT_EQ(error_message(call(request::OpenLoopbackTunnel{"off", "x", echo.port(), {}, false})),
            "PERM_TUNNEL_TARGET_BLOCKED / PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host");
}

TEST_F(Loopback, ExpiresWithTtlExpired) {
  wevi_test::TcpTarget echo(wevi_test::echo_handler);
  pipe->client().loopback_expect("ttl");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(call(request::OpenLoopbackTunnel{"ttl", "x", echo.port(), 0, false}));  // 0 gives 5 s
  const auto [got, ended] = gather("ttl", 1 << 20);
  EXPECT_TRUE(ended);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  // The expired tunnel is pruned: the id can be opened again.
  EXPECT_TRUE(call(request::OpenLoopbackTunnel{"ttl", "x", echo.port(), 0, false}));
}

TEST_F(Loopback, ServiceThatReadsNothingPushesBack) {
  wevi_test::TcpTarget mute(wevi_test::never_read_handler, 4096);
  ASSERT_TRUE(call(request::OpenLoopbackTunnel{"bp", "x", mute.port(), std::nullopt, false}));
  const std::string chunk = wevi_zivara::ws::base64_encode(std::string(65'536, 'z'));
  std::string last;
  for (int i = 0; i < 4000 && last.empty(); ++i) {
    auto r = call(request::LoopbackTunnelWrite{"bp", chunk, false});
    if (r && r->get<wevi_proto::event::Error>()) last = error_message(r);
  }
  EXPECT_EQ(last, "TUNNEL_BACKPRESSURE / loopback tunnel send buffer full or closed");
}

TEST_F(Loopback, BridgeGathersAThreePartAnswer) {
  std::promise<std::string> seen;
  wevi_test::TcpTarget http([&](int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    seen.set_value(head);
    const char* parts[] = {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", "\r\nsigned ", "in"};
    for (const char* p : parts) {
      wevi_test::write_all(fd, p, std::strlen(p));
      std::this_thread::sleep_for(50ms);  // three separate reads on the host
    }
    ::shutdown(fd, SHUT_WR);
  });
  const std::string url = " http://127.0.0.1:" + std::to_string(http.port()) + "/cb?code=x&state=y ";
  // The answer ends with the listener's end of output, well before this limit.
  auto answer = run(bridge_zivara_oauth_callback(pipe->client_ptr(), "x", url, 60s));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsigned in");
  EXPECT_EQ(seen.get_future().get(),
            "GET /cb?code=x&state=y HTTP/1.1\r\nHost: localhost:" + std::to_string(http.port()) +
                "\r\nConnection: close\r\nUser-Agent: WeviZivara-OAuthBridge/1.0\r\n\r\n");
}

TEST_F(Loopback, BridgeSilenceRefusalAndInjection) {
  // Reads the request, answers nothing and keeps its side open until released.
  std::promise<void> release;
  auto released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  };
  wevi_test::TcpTarget silent([released](int fd) {
    wevi_test::read_n(fd, 4096, 5s);
    released.wait_for(60s);
  });
  Release on_exit{release};
  const auto start = std::chrono::steady_clock::now();
  auto answer =
      run(bridge_zivara_oauth_callback(pipe->client_ptr(), "x", "http://localhost:" + std::to_string(silent.port())));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kCallbackSentAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);

  const auto requests = pipe->client_requests_sent();
  auto injected = run(bridge_zivara_oauth_callback(
      pipe->client_ptr(), "x", "http://localhost:" + std::to_string(silent.port()) + "/cb HTTP/1.1\r\nX: y"));
  EXPECT_EQ(injected ? "" : injected.error(),
            "INVALID_ARGUMENT: callback URL must not contain spaces or control characters");
  EXPECT_EQ(pipe->client_requests_sent(), requests);

  policy->scope = "disabled";
  auto refused =
      run(bridge_zivara_oauth_callback(pipe->client_ptr(), "x", "http://localhost:" + std::to_string(silent.port())));
  EXPECT_EQ(refused ? "" : refused.error(), "PERM_TUNNEL_TARGET_BLOCKED: TCP port forwarding is disabled on this host");
  EXPECT_EQ(pipe->client_requests_sent(), requests + 1);  // no write or close after the refusal
}

}  // namespace
