// Our WebSocket client and server over the stream: the upgrade, many small
// echoes, a 32 MiB message and the close, through the in-process shim and
// across a lossy link between namespaces (our multiplexer bound to 0.0.0.0).
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include "support/lossy_link.hpp"
#include "support/ns_loop.hpp"
#include "zivara/udp_stream/stream_fixture.hpp"
#include "zivara/ws/client.hpp"
#include "zivara/ws/upgrade.hpp"

namespace us = wevi_zivara::udp_stream;
namespace ws = wevi_zivara::ws;
namespace netns = wevi_test::netns;
using namespace wevi_test::ustream;

namespace {

// Echoes every message of the next accepted stream until the close, which
// it answers. The request path, or what went wrong.
asio::awaitable<std::string> host_echo(us::AcceptReceiver& accepted) {
  auto a = co_await accepted.pop();
  if (!a) co_return "no stream";
  auto up = co_await ws::accept_ws_upgrade_stream(ws::WsStream(std::shared_ptr<ws::ReliableByteStream>(a->stream)));
  a.reset();
  if (!up) co_return "upgrade: " + up.error().message;
  ws::RecvBuffer buf;
  ws::WsFragmentState st;
  for (;;) {
    auto f = co_await ws::read_ws_frame(up->stream, buf, st);
    if (!f || !*f) co_return "read failed";
    if (auto* b = std::get_if<ws::WsBinary>(&**f)) {
      if (!co_await ws::write_ws_frame(up->stream, ws::opcode::binary, b->data, false)) co_return "write failed";
    } else if (std::holds_alternative<ws::WsClose>(**f)) {
      (void)co_await ws::write_ws_frame(up->stream, ws::opcode::close, {}, false);
      co_return up->path;
    }
  }
}

us::Bytes message(std::size_t n, std::uint32_t i) {
  us::Bytes m(n);
  for (std::size_t k = 0; k < n; ++k) m[k] = static_cast<std::uint8_t>(k * 7 + i);
  if (n >= 4) us::put_u32(m.data(), i);
  return m;
}

// Upgrade, `count` small echoes sent back to back, one message of `big`
// bytes (if any), close. Empty on success, else what went wrong.
asio::awaitable<std::string> client_session(std::string url, int count, std::size_t big) {
  auto env = ws::ClientEnv::production();
  env.udp_connect = [](udp::endpoint peer, std::chrono::steady_clock::duration limit)
      -> asio::awaitable<rt::IoResult<std::shared_ptr<ws::ReliableByteStream>>> {
    auto s = co_await us::connect_udp_reliable_stream(peer, limit);
    if (!s) co_return std::unexpected(s.error());
    co_return std::shared_ptr<ws::ReliableByteStream>(std::move(*s));
  };
  auto c = co_await ws::client_ws_connect(url, "/echo", env);
  if (!c) co_return "connect: " + c.error().message;
  ws::WsStream& s = c->first;
  if (s.kind() != ws::WsStream::Kind::udp) co_return "not over the UDP stream";
  ws::RecvBuffer buf;
  buf.append(c->second);
  ws::WsFragmentState st;
  std::string writer_error;
  bool writer_done = false;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i)
          if (!co_await ws::write_ws_frame(s, ws::opcode::binary, message(40 + i % 200, i), true)) {
            writer_error = "write failed";
            break;
          }
        writer_done = true;
      },
      asio::detached);
  for (int i = 0; i < count; ++i) {
    auto f = co_await ws::read_ws_frame(s, buf, st);
    if (!f || !*f) co_return "echo " + std::to_string(i) + " missing";
    auto* b = std::get_if<ws::WsBinary>(&**f);
    if (!b || b->data != message(40 + i % 200, i)) co_return "echo " + std::to_string(i) + " wrong";
  }
  if (!writer_done || !writer_error.empty()) co_return "writer: " + writer_error;
  if (big) {
    const auto m = message(big, 99);
    if (!co_await ws::write_ws_frame(s, ws::opcode::binary, m, true)) co_return "big write failed";
    auto f = co_await ws::read_ws_frame(s, buf, st);
    if (!f || !*f || !std::holds_alternative<ws::WsBinary>(**f) || std::get<ws::WsBinary>(**f).data != m)
      co_return "big echo wrong";
  }
  if (!co_await ws::write_ws_frame(s, ws::opcode::close, {}, true)) co_return "close write failed";
  auto f = co_await ws::read_ws_frame(s, buf, st);
  if (!f || !*f || !std::holds_alternative<ws::WsClose>(**f)) co_return "no close answer";
  co_return "";
}

TEST(WebSocketOverStream, EchoesAndA32MiBMessageThroughTheLossyShim) {
  TestLoop loop;
  HostSide host(loop.ex());
  ASSERT_TRUE(host.mux);
  Shim shim(host.addr(), {.loss = 0.02, .dup = 0.01, .reorder = 0.03, .delay = 300us, .seed = 5});
  auto served = asio::co_spawn(loop.io(), host_echo(*host.accepted), asio::use_future);
  const std::string url = "udp://127.0.0.1:" + std::to_string(shim.addr().port());
  EXPECT_EQ(loop.run(client_session(url, 10000, ws::kMaxWsPayload)), "");
  EXPECT_EQ(served.get(), "/echo");
  EXPECT_TRUE(eventually([&] { return host.acceptor->live_streams() == 0; }, 60s));
}

TEST(WebSocketOverStream, SessionAcrossALossyLinkBetweenNamespaces) {
  WEVI_REQUIRE_NETNS();
  netns::LossyLink link({.delay = std::chrono::milliseconds(10), .loss_a_to_b = 0.01, .loss_b_to_a = 0.01});
  ASSERT_TRUE(link.ok()) << link.error();
  netns::NsLoop host_loop(link.a().name()), ctl_loop(link.b().name());
  ASSERT_TRUE(host_loop.ok() && ctl_loop.ok());
  auto host = host_loop.call([&] { return std::make_unique<HostSide>(host_loop.io().get_executor(), "0.0.0.0"); });
  ASSERT_TRUE(host->mux);
  auto served = asio::co_spawn(host_loop.io(), host_echo(*host->accepted), asio::use_future);
  const std::string url =
      std::string("udp://") + netns::LossyLink::kAddrA + ":" + std::to_string(host->mux->local_port());
  EXPECT_EQ(ctl_loop.run(client_session(url, 10000, 0)), "");
  EXPECT_EQ(served.get(), "/echo");
  host_loop.call([&] { host.reset(); });
}

}  // namespace
