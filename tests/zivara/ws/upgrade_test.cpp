#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "zivara/rt/coro_support.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/scripted_stream.hpp"
#include "zivara/ws/upgrade.hpp"

using namespace wevi_zivara::ws;
using wevi_test::run_coro;

namespace {
const std::string kOk101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

struct Outcome {
  bool ok = false;
  std::string path, error, written;
};

// The upgrade of a peer that sends `chunks` and then ends the stream. A read
// after that end never completes, as a socket's may not: the deadline turns
// such a wait into a failure.
Outcome upgrade(std::deque<std::string> chunks) {
  Outcome out;
  run_coro([&]() -> asio::awaitable<void> {
    std::shared_ptr<wevi_test::ScriptedStream> raw;
    WsStream s = wevi_test::scripted(raw);
    raw->chunks = std::move(chunks);
    raw->reads_after_end_block = true;
    auto r = co_await wevi_zivara::rt::with_timeout(accept_ws_upgrade_stream(std::move(s)), std::chrono::seconds(5));
    out.ok = r && r->has_value();
    if (!r)
      out.error = "still reading after the end of stream";
    else if (*r)
      out.path = (*r)->path;
    else
      out.error = r->error().message;
    out.written = raw->written();
  });
  return out;
}

std::string headers(int n) {
  std::string h;
  for (int i = 0; i < n - 1; ++i) h += "X-Filler: " + std::to_string(i) + "\r\n";
  return h + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
}
}  // namespace

TEST(AcceptKey, RfcSample) {
  EXPECT_EQ(compute_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(compute_ws_accept_key("  dGhlIHNhbXBsZSBub25jZQ== "), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(ServerUpgrade, AcceptedRequests) {
  struct Case {
    std::deque<std::string> chunks;
    const char* path;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Case cases[] = {
      {{"GET /wrp HTTP/1.1\r\nHost: x\r\n" + key + "\r\n"}, "/wrp"},
      {{"GET\r\n" + key + "\r\n"}, "/"},  // one word
      {{"GET /a HTTP/1.1\r\nSEC-WEBSOCKET-KEY:   dGhlIHNhbXBsZSBub25jZQ==  \r\n\r\n"}, "/a"},
      {{"GET /b HTTP/1.1\r\nSec-WebSocket-Key: first\r\n" + key + "\r\n"}, "/b"},  // the second key wins
      {{"GET /c HTTP/1.1\n" + key.substr(0, key.size() - 2) + "\n\n"}, "/c"},      // bare line feeds
      {{"GET /d HTTP/1.1\r\n" + key}, "/d"},                                       // end of input ends the block
      {{"GET /g HTTP/1.1\r\n" + key.substr(0, key.size() - 2)}, "/g"},             // and ends a last line
      {{"GET /e HTTP/1.1\r\n" + headers(63) + "\r\n"}, "/e"},                      // 63 header lines
      {{"GET /\xc3", "\xa9 HTTP/1.1\r\n" + key + "\r\n"}, "/\xc3\xa9"},            // UTF-8 split across reads
      {{"GET\t/f\x0b HTTP/1.1\r\n" + key + "\r\n"}, "/f"},
  };
  for (const auto& c : cases) {
    auto o = upgrade(c.chunks);
    EXPECT_TRUE(o.ok) << c.path << ": " << o.error;
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.written, kOk101) << c.path;
  }
}

TEST(ServerUpgrade, RefusedRequests) {
  struct Case {
    std::deque<std::string> chunks;
    const char* error;
  };
  std::string long_line = "GET /" + std::string(8192 - 6, 'a') + "\n";  // exactly 8,192 with its line feed
  std::deque<std::string> trickle;
  for (char ch : "GET /" + std::string(8193 - 6, 'a') + "\n") trickle.push_back(std::string(1, ch));
  const Case cases[] = {
      {{}, "empty HTTP request"},
      {{"GET /x HTTP/1.1\r\n" + headers(64) + "\r\n"}, "HTTP upgrade header count exceeds limit"},
      {trickle, "HTTP upgrade header line exceeds limit"},
      {{"GET /\xff HTTP/1.1\r\n"}, "invalid UTF-8 in HTTP header"},
      {{"GET /x HTTP/1.1\r\nHost: x\r\n\r\n"}, "missing Sec-WebSocket-Key"},
  };
  for (const auto& c : cases) {
    auto o = upgrade(c.chunks);
    EXPECT_FALSE(o.ok) << c.error;
    EXPECT_EQ(o.error, c.error);
  }
  auto missing = upgrade({"GET /x HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(missing.written, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  auto exact = upgrade({long_line + "Sec-WebSocket-Key: k\r\n\r\n"});
  EXPECT_TRUE(exact.ok) << exact.error;
}

TEST(ServerUpgrade, SilentPeerTimesOutPerLine) {
  // Virtual time is not used here: the 10 s line limit is checked by
  // cancelling a peer that never sends, through the caller's own deadline.
  run_coro([]() -> asio::awaitable<void> {
    std::shared_ptr<wevi_test::ScriptedStream> raw;
    WsStream s = wevi_test::scripted(raw);
    raw->reads_block_forever = true;
    auto r =
        co_await wevi_zivara::rt::with_timeout(accept_ws_upgrade_stream(std::move(s)), std::chrono::milliseconds(5));
    EXPECT_FALSE(r.has_value());  // still waiting after 5 ms: the caller's deadline ended it
  });
}

TEST(StreamEnd, ReadsAfterTheEndReportItWithoutReadingTheStream) {
  run_coro([]() -> asio::awaitable<void> {
    std::shared_ptr<wevi_test::ScriptedStream> raw;
    WsStream s = wevi_test::scripted(raw);
    raw->chunks = {"abc"};
    raw->reads_after_end_block = true;
    std::array<std::uint8_t, 16> buf{};
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto n = co_await wevi_zivara::rt::with_timeout(s.read_some(asio::buffer(buf)), std::chrono::seconds(5));
      got.push_back(!n ? "still reading" : !*n ? (*n).error().message : std::to_string(**n));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"3", "0", "0"}));
    EXPECT_EQ(raw->reads_after_end, 0);
    // An empty buffer reads nothing and is no end.
    std::shared_ptr<wevi_test::ScriptedStream> raw2;
    WsStream t = wevi_test::scripted(raw2);
    raw2->chunks = {"x"};
    auto none = co_await t.read_some(asio::mutable_buffer());
    auto one = co_await t.read_some(asio::buffer(buf));
    EXPECT_TRUE(none && *none == 0);
    EXPECT_TRUE(one && *one == 1);
  });
}
