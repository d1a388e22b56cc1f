// Our server and our client, python3-websockets as the other side, and TLS
// with a throw-away CA; everything on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>

#include "support/peers.hpp"
#include "zivara/rt/coro_support.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/client.hpp"
#include "zivara/ws/relay.hpp"
#include "zivara/ws/test_ca.hpp"
#include "zivara/ws/upgrade.hpp"

#include <fmt/format.h>

using namespace wevi_zivara::ws;
using namespace std::chrono_literals;
using asio::ip::tcp;
using wevi_test::run_coro;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Copies the characters as they are, so tests can compare payloads with string literals.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Frame bytes built outside coroutines (g++ 12 mishandles brace lists in them).
Bytes close_1000() { return Bytes{0x03, 0xe8}; }
// FIN is clear and the opcode is text; 0x82 is the mask bit with length 2, followed by the four
// key bytes and the payload.
Bytes first_fragment() { return Bytes{0x01, 0x82, 0, 0, 0, 0, 'a', 'b'}; }
// 0x80 is a continuation with FIN set, which completes the message. 0x81 is the mask bit with
// length 1; the payload byte is already XORed with the first key byte, 1, so unmasking gives back
// 'c'.
Bytes last_fragment() { return Bytes{0x80, 0x81, 1, 2, 3, 4, 'c' ^ 1}; }
// 0xFF is the mask bit with length code 127, so eight length bytes follow: 0x02000001, which is 32
// MiB + 1. The frame ends after the key; no payload is sent.
Bytes oversized_header() { return Bytes{0x82, 0xFF, 0, 0, 0, 0, 0x02, 0, 0, 1, 1, 2, 3, 4}; }
// An unmasked binary frame of 5 bytes, 2 of header and 3 of payload. It must match the tail of the
// relay's answer in RelayStreamIsMeteredWithLeftoverBytes.
Bytes relay_first_frame() { return Bytes{0x82, 3, 'x', 'y', 'z'}; }

// Echo session of our server, reading views into its receive buffer: data
// back unmasked from where it lies, ping -> pong, close -> close.
asio::awaitable<void> echo_session(WsStream s, std::shared_ptr<std::string> last_error) {
  // Both live as long as the session: one read may bring more than one frame, and a fragmented
  // message is gathered over several.
  RecvBuffer buf;
  WsFragmentState st;
  for (;;) {
    auto f = co_await read_ws_view(s, buf, st);
    // The message is stored before the coroutine ends and destroys its stream, so a client that
    // sees the connection end can already read the reason.
    if (!f) {
      *last_error = f.error().message;
      co_return;
    }
    // Success without a frame is the end of the stream, not an error.
    if (!*f) co_return;
    // The payload still points into buf or st and lasts until the next read, so each reply below
    // is awaited before the loop comes round again.
    const WsFrameView v = **f;
    if (v.opcode == opcode::text || v.opcode == opcode::binary) {
      // Passing on v.opcode keeps text as text and binary as binary. The last argument is false
      // because a server sends its frames unmasked.
      co_await write_ws_frame(s, v.opcode, v.payload, false);
    } else if (v.opcode == opcode::ping) {
      co_await write_ws_frame(s, opcode::pong, v.payload, false);
    } else if (v.opcode == opcode::close) {
      // The answer carries a fixed status of 1000 (0x03e8, high byte first), whatever the peer's
      // close frame held.
      co_await write_ws_frame(s, opcode::close, close_1000(), false);
      co_return;
    }
  }
}

// Our plain server on 127.0.0.1, port chosen by the system.
struct OurServer {
  tcp::acceptor acceptor;
  // Held by shared pointer because detached coroutines write to them and may still run when the
  // server object is gone.
  std::shared_ptr<std::string> last_error = std::make_shared<std::string>();
  std::shared_ptr<std::string> last_path = std::make_shared<std::string>();
  explicit OurServer(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  // Takes the acceptor by reference, so the OurServer must outlive the pending accept. Closing the
  // acceptor makes that accept complete with an error, which ends the loop.
  static asio::awaitable<void> loop(tcp::acceptor& a, std::shared_ptr<std::string> err,
                                    std::shared_ptr<std::string> path) {
    for (;;) {
      // as_tuple hands the error back as a value; with plain use_awaitable a closed acceptor would
      // throw here.
      auto [ec, sock] = co_await a.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The upgrade is awaited inside the loop, so the next connection is accepted once this
      // handshake has succeeded or failed.
      auto up = co_await accept_ws_upgrade(std::move(sock));
      if (!up) {
        *err = up.error().message;
        // A failed upgrade costs this one connection; the server goes on listening.
        continue;
      }
      *path = up->first;
      // Each session runs as its own coroutine, so a long echo does not hold up later accepts.
      asio::co_spawn(a.get_executor(), echo_session(WsStream(std::move(up->second)), err), asio::detached);
    }
  }
  void start() { asio::co_spawn(acceptor.get_executor(), loop(acceptor, last_error, last_path), asio::detached); }
};

// Sends raw frame bytes (for fragments and oversized headers).
asio::awaitable<void> send_raw(WsStream& s, Bytes b) { co_await s.write_all(asio::buffer(b)); }

// The stream travels with its buffer and fragment state, because bytes already read beyond one
// frame belong to the next call of next().
struct ClientConn {
  WsStream stream;
  RecvBuffer buf;
  WsFragmentState st;
  // Folds a read error and the end of the stream into nullopt. The frame returned owns its data,
  // so unlike a view it may be kept across later reads.
  asio::awaitable<std::optional<WsFrame>> next() {
    auto f = co_await read_ws_frame(stream, buf, st);
    if (!f || !*f) co_return std::nullopt;
    co_return std::move(**f);
  }
};

asio::awaitable<std::optional<ClientConn>> connect(std::string url, ClientEnv env = ClientEnv::production()) {
  auto c = co_await client_ws_connect(url, "/wrp", std::move(env));
  // ADD_FAILURE is used because the fatal gtest macros contain a plain return, which a coroutine
  // does not allow.
  if (!c) ADD_FAILURE() << url << ": " << c.error().message;
  if (!c) co_return std::nullopt;
  ClientConn conn{std::move(c->first), {}, {}};
  // The bytes returned beside the stream go into the buffer before the first read, so that a frame
  // which arrived early is parsed first and not lost.
  conn.buf.append(c->second);
  co_return std::optional<ClientConn>(std::move(conn));
}

// Text, binary, ping, a fragmented message and close, against any echo peer.
asio::awaitable<void> exercise(ClientConn& c, bool peer_answers_ping = true) {
  co_await write_ws_frame(c.stream, opcode::text, bytes("h\xc3\xa9llo text"), true);
  auto t = co_await c.next();
  CO_ASSERT(t && std::holds_alternative<WsText>(*t));
  EXPECT_EQ(std::get<WsText>(*t).text, "h\xc3\xa9llo text");
  // 1 MiB needs the 64-bit length form. The bytes run 7, 138, 13, ... and repeat after 256, so a
  // payload shifted by fewer than 256 bytes does not compare equal.
  Bytes blob(1 << 20);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Masked in place in a copy the call may spend.
  Bytes spent = blob;
  co_await write_ws_frame_masking(c.stream, opcode::binary, spent);
  auto b = co_await c.next();
  CO_ASSERT(b && std::holds_alternative<WsBinary>(*b));
  // Compared with blob, since the masking write has changed spent.
  EXPECT_EQ(std::get<WsBinary>(*b).data, blob);
  if (peer_answers_ping) {
    co_await write_ws_frame(c.stream, opcode::ping, bytes("pg"), true);
    auto p = co_await c.next();
    CO_ASSERT(p && std::holds_alternative<WsPong>(*p));
    EXPECT_EQ(std::get<WsPong>(*p).data, bytes("pg"));
  }
  // A text message in two masked fragments.
  co_await send_raw(c.stream, first_fragment());
  co_await send_raw(c.stream, last_fragment());
  // One read is enough for the two fragments: the echo session gets nothing to answer until the
  // last one completes the message, and then sends "abc" as a single frame.
  auto fr = co_await c.next();
  CO_ASSERT(fr && std::holds_alternative<WsText>(*fr));
  EXPECT_EQ(std::get<WsText>(*fr).text, "abc");
}

}  // namespace

TEST(Loopback, OurClientAndOurServer) {
  run_coro([]() -> asio::awaitable<void> {
    OurServer server(co_await asio::this_coro::executor);
    server.start();
    auto c = co_await connect(fmt::format("ws://127.0.0.1:{}/wrp?x=1", server.port()));
    // Checked before the assertion on c, so that when the upgrade fails the server's own reason is
    // reported too.
    EXPECT_EQ(*server.last_error, "");
    CO_ASSERT(c);
    EXPECT_EQ(*server.last_path, "/wrp?x=1");
    co_await exercise(*c);
    co_await write_ws_frame(c->stream, opcode::close, close_1000(), true);
    auto cl = co_await c->next();
    CO_ASSERT(cl);
    EXPECT_TRUE(std::holds_alternative<WsClose>(*cl));
    // Ends the accept loop while the acceptor it refers to still exists.
    server.acceptor.close();
  });
}

TEST(Loopback, SizeLimitOn32MiB) {
  run_coro([]() -> asio::awaitable<void> {
    OurServer server(co_await asio::this_coro::executor);
    server.start();
    auto c = co_await connect(fmt::format("ws://127.0.0.1:{}/", server.port()));
    CO_ASSERT(c);
    // The limit is inclusive: a payload of exactly kMaxWsPayload bytes must make the round trip in
    // both directions.
    Bytes big(kMaxWsPayload, 0x5a);
    co_await write_ws_frame(c->stream, opcode::binary, big, true);
    auto back = co_await c->next();
    CO_ASSERT(back && std::holds_alternative<WsBinary>(*back));
    EXPECT_EQ(std::get<WsBinary>(*back).data.size(), kMaxWsPayload);
    // One byte more: only the header is sent, and the server refuses it.
    co_await send_raw(c->stream, oversized_header());
    // No payload follows the header, so this read would wait if the server did not refuse the
    // frame on its length alone. The session then ends, its stream closes, and next() gives
    // nullopt.
    auto after = co_await c->next();
    EXPECT_FALSE(after.has_value());  // the server ended the session
    EXPECT_EQ(*server.last_error, "WebSocket frame too large");
    server.acceptor.close();
  });
}

// A host with no room closes a connection before it answers the upgrade (at once, or as the
// request comes, which resets it); a later connection of the same connect may find room. A stale
// address stays silent a while before it closes. `refused` connections are closed so, the next
// one is served by our server.
asio::awaitable<void> host_with_room_after(tcp::acceptor& a, int refused, bool after_request,
                                           std::chrono::milliseconds silent, std::shared_ptr<int> accepted) {
  for (;;) {
    auto [ec, sock] = co_await a.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counts served connections as well as closed ones. With refused = 1 the first accept makes it
    // 1 and is closed; the second makes it 2 and is served.
    if (++*accepted <= refused) {
      if (silent.count() > 0) co_await wevi_zivara::rt::sleep_for(silent);
      // wait_read completes when bytes have arrived but leaves them unread. Closing a TCP socket
      // with unread data sends a reset instead of an orderly end.
      if (after_request)
        co_await sock.async_wait(tcp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
      continue;  // closed unread: a reset when the request had come
    }
    auto up = co_await accept_ws_upgrade(std::move(sock));
    if (up)
      asio::co_spawn(a.get_executor(), echo_session(WsStream(std::move(up->second)), std::make_shared<std::string>()),
                     asio::detached);
  }
}

TEST(Loopback, AConnectionClosedAtOnceUnansweredIsDialledAgainTwiceAtMost) {
  const struct {
    int refused;
    bool after_request;
    std::chrono::milliseconds silent;
    bool connects;
    // Connections the acceptor took in all, the successful one included: two refusals and then a
    // success give 3.
    int dialled;
    const char* what;
  } cases[] = {{1, false, 0ms, true, 2, "closed at once"},
               {2, true, 0ms, true, 3, "reset as the request came, twice"},
               {3, false, 0ms, false, 3, "closed at once three times: the last refusal stands"},
               {1, false, 400ms, false, 1, "silent a while, then closed: a stale address, tried once"}};
  for (const auto& c : cases) {
    run_coro([c]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // Shared with the detached host coroutine, which counts while the client dials.
      auto accepted = std::make_shared<int>(0);
      asio::co_spawn(ex, host_with_room_after(acc, c.refused, c.after_request, c.silent, accepted), asio::detached);
      auto r = co_await client_ws_connect(fmt::format("ws://127.0.0.1:{}", acc.local_endpoint().port()), "/wrp");
      EXPECT_EQ(r.has_value(), c.connects) << c.what << ": " << (r ? "" : r.error().message);
      // The count also proves where dialling stops: three refusals give 3 and not 4, and a close
      // after 400 ms of silence gives 1.
      EXPECT_EQ(*accepted, c.dialled) << c.what;
      // Closed before or after the request came: an end of stream, or a reset.
      if (!r)
        EXPECT_TRUE(r.error().message.starts_with("WebSocket upgrade rejected") ||
                    r.error().kind == wevi_zivara::rt::IoErrorKind::connection_reset ||
                    r.error().kind == wevi_zivara::rt::IoErrorKind::broken_pipe)
            << r.error().message;
      acc.close();
    });
  }
}

TEST(Loopback, RelayStreamIsMeteredWithLeftoverBytes) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A relay that sends its first frame in the same write as the 101.
    auto relay = [](tcp::acceptor& a) -> asio::awaitable<void> {
      auto sock = co_await a.async_accept(asio::use_awaitable);
      BufferedReader r(WsStream(std::move(sock)));
      std::string line, key;
      // Reads header lines up to the bare CRLF that ends the request.
      while (co_await read_bounded_line(r, line) && line != "\r\n") {
        // The prefix is 19 characters and the line still ends in CRLF, hence size minus 21: a
        // 24-character key makes a line of 45, and substr(19, 24) is the key alone.
        if (line.starts_with("Sec-WebSocket-Key: ")) key = line.substr(19, line.size() - 21);
        line.clear();
      }
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nX-Wevi-Relay-Caps: {\"protocol_version\":1}\r\n"
          "Sec-WebSocket-Accept: " +
          compute_ws_accept_key(key) + "\r\n\r\n\x82\x03xyz";
      // The reader took over the stream, so it has to be given back before the answer can be
      // written.
      WsStream s = std::move(r).into_stream();
      co_await s.write_all(asio::buffer(answer));
      // Keeps the connection open for a moment; s closes when this coroutine returns.
      co_await wevi_zivara::rt::sleep_for(50ms);
    };
    asio::co_spawn(ex, relay(acc), asio::detached);
    // Fetched before the client connects, under a padded id, while the URL names s1__media_2. The
    // counts checked below show that both lead to the same meter.
    auto meter = get_or_create_relay_byte_meter(" s1 ", "controller");
    auto c = co_await client_ws_connect_with_caps(
        fmt::format("ws://127.0.0.1:{}/v1/relay/s1__media_2?role=controller&token=t", acc.local_endpoint().port()),
        "/");
    CO_ASSERT(c);
    EXPECT_EQ(c->leftover, relay_first_frame());
    EXPECT_EQ(c->relay_caps, std::optional<std::string>("{\"protocol_version\":1}"));
    EXPECT_TRUE(c->stream.metered() != nullptr);
    // Only the 5 frame bytes that came behind the HTTP answer are counted, not the answer itself.
    EXPECT_EQ(meter->bytes_in.load(), 5u);
    EXPECT_EQ(meter->active_streams.load(), 1u);
    {
      // Moving the stream into this scope destroys it at the brace, which must take it off the
      // meter's active count.
      auto gone = std::move(c->stream);
    }
    EXPECT_EQ(meter->active_streams.load(), 0u);
    remove_relay_byte_meter("s1", "controller");
  });
}

TEST(Loopback, PythonWebsocketsServerAndClient) {
  if (!wevi_test::have_python_websockets()) GTEST_SKIP() << "python3-websockets not installed";
  wevi_test::TempDir dir;
  ASSERT_TRUE(wevi_test::make_test_ca(dir));
  // The temporary ofstream closes at the end of the statement, so the script is complete on disk
  // before Python is started.
  std::ofstream(dir.file("server.py")) << R"(
import asyncio, signal, ssl, sys
import websockets
async def echo(ws, path=None):
    try:
        async for msg in ws:
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass
async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    async with websockets.serve(echo, "127.0.0.1", 0, ssl=ctx, max_size=2**25) as srv:
        print("listening", srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait([stop], timeout=120)
asyncio.run(main())
)";
  std::ofstream(dir.file("client.py")) << R"(
import asyncio, os, sys
import websockets
async def main():
    async with websockets.connect(sys.argv[1], max_size=2**25) as ws:
        await ws.send("h\u00e9llo"); t = await ws.recv()
        blob = os.urandom(1 << 20); await ws.send(blob); b = await ws.recv()
        assert t == "h\u00e9llo" and isinstance(t, str), t
        assert b == blob and isinstance(b, bytes), len(b)
        print("OK", flush=True)
asyncio.run(main())
)";
  // Python server, plain and TLS; our client.
  wevi_test::Peer plain({"/usr/bin/python3", dir.file("server.py")});
  // The two extra arguments make server.py load a certificate chain and key and serve TLS; the
  // plain peer gets none.
  wevi_test::Peer tls({"/usr/bin/python3", dir.file("server.py"), dir.file("srv.pem"), dir.file("srv.key")});
  auto port_of = [](wevi_test::Peer& p) {
    // Each server binds port 0 and prints the port it was given. 0 here means that no such line
    // came, which the assertions below catch.
    auto rest = p.wait_line("listening ");
    return rest ? std::stoi(*rest) : 0;
  };
  int plain_port = port_of(plain), tls_port = port_of(tls);
  ASSERT_GT(plain_port, 0) << plain.describe();
  ASSERT_GT(tls_port, 0) << tls.describe();
  auto cfg = TlsClientConfig::build(dir.file("ca.pem"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  run_coro([&]() -> asio::awaitable<void> {
    auto c = co_await connect(fmt::format("ws://127.0.0.1:{}/", plain_port));
    CO_ASSERT(c);
    co_await exercise(*c);
    const std::string hosts[] = {"127.0.0.1", "localhost"};
    for (const auto& host : hosts) {
      ClientEnv env = ClientEnv::production();
      env.tls = *cfg;
      auto s = co_await connect(fmt::format("wss://{}:{}/", host, tls_port), env);
      CO_ASSERT(s);
      EXPECT_TRUE(s->stream.tls() != nullptr);
      co_await exercise(*s);
    }
    // The system's roots do not include the test CA: refused.
    auto refused = co_await client_ws_connect(fmt::format("wss://127.0.0.1:{}/", tls_port), "/");
    // The client is called directly for this case because connect() would record the expected
    // refusal as a test failure.
    CO_ASSERT(!refused);
    EXPECT_TRUE(refused.error().message.starts_with("TLS handshake failed: ")) << refused.error().message;
  });

  // Python client against our server.
  asio::io_context io;
  OurServer server(io.get_executor());
  server.start();
  // The server needs a thread of its own, as this one blocks in wait_exit while the Python client
  // runs.
  std::thread t([&] { wevi_zivara::rt::run_in_this_thread(io); });
  wevi_test::Peer client(
      {"/usr/bin/python3", dir.file("client.py"), fmt::format("ws://127.0.0.1:{}/wrp", server.port())});
  // Non-fatal checks are used until the join: an ASSERT would return with the thread still
  // joinable, and its destructor would terminate the program.
  EXPECT_EQ(client.wait_exit(), 0) << client.describe();
  EXPECT_NE(client.log().find("OK\n"), std::string::npos) << client.describe();
  asio::post(io, [&] { server.acceptor.close(); });
  io.stop();
  // The thread runs io and the server's coroutines, so it must have finished before either is
  // destroyed.
  t.join();
}

TEST(Loopback, OurTlsServerWithTestCa) {
  wevi_test::TempDir dir;
  ASSERT_TRUE(wevi_test::make_test_ca(dir));
  auto cfg = TlsClientConfig::build(dir.file("ca.pem"));
  ASSERT_TRUE(cfg) << cfg.error().message;
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain_file(dir.file("srv.pem"));
  server_ctx.use_private_key_file(dir.file("srv.key"), asio::ssl::context::pem);
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Captures nothing and takes its objects as arguments, so the detached coroutine does not
    // depend on the lambda object. The acceptor and the TLS context must still outlive it.
    auto serve = [](tcp::acceptor& a, asio::ssl::context& ctx) -> asio::awaitable<void> {
      for (;;) {
        auto [ec, sock] = co_await a.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto tls = std::make_unique<WsStream::Tls>(std::move(sock), ctx);
        // The TLS handshake has to finish before the upgrade request can be read through the
        // stream.
        auto [hs] = co_await tls->async_handshake(asio::ssl::stream_base::server,
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        // A failed handshake drops this connection and the loop goes on to the next.
        if (hs) continue;
        auto up = co_await accept_ws_upgrade_stream(WsStream(std::move(tls)));
        if (up)
          asio::co_spawn(a.get_executor(), echo_session(std::move(up->stream), std::make_shared<std::string>()),
                         asio::detached);
      }
    };
    asio::co_spawn(ex, serve(acc, server_ctx), asio::detached);
    ClientEnv env = ClientEnv::production();
    // Makes the client accept certificates from the test CA; the system's roots do not contain it.
    env.tls = *cfg;
    auto c = co_await connect(fmt::format("wss://localhost:{}/wrp", acc.local_endpoint().port()), env);
    CO_ASSERT(c);
    co_await exercise(*c);
    acc.close();
  });
}
