/*
 * Checks the small HTTP client used for routers on the LAN: request text, answer splitting, the
 * two limits on reading, and the refusal of other destinations. The text tests work on strings
 * alone. The reading tests put a writer thread behind a socketpair and stop it by shutting down
 * the reader's end before joining. The last test watches a loopback listener to prove that nothing
 * connected.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "zivara/portmap/lan_http.hpp"

namespace wevi_zivara::portmap {
namespace {

// The extra headers follow the fixed ones in the order given, and the length counts body bytes:
// "<x/>" gives 4. An empty body still announces 0.
TEST(HttpRequest, LayoutWithContentLengthAlways) {
  EXPECT_EQ(build_http_request("192.168.1.1:5000", "GET", "/rootDesc.xml", {}, ""),
            "GET /rootDesc.xml HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(
      build_http_request("10.0.0.1", "POST", "/ctl", {{"Content-Type", "text/xml"}, {"SOAPAction", "\"a#b\""}}, "<x/>"),
      "POST /ctl HTTP/1.1\r\nHost: 10.0.0.1\r\nConnection: close\r\nContent-Length: 4\r\n"
      "Content-Type: text/xml\r\nSOAPAction: \"a#b\"\r\n\r\n<x/>");
}

// The CRLF blank line is looked for first, and a bare pair of line feeds counts just when there is
// none. Status 70000 is a number but too large to be accepted, and an answer cut before the blank
// line yields nothing rather than a partial result.
TEST(HttpAnswer, Splitting) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<HttpAnswer> want;
  } cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", HttpAnswer{200, "hi"}},
      {"bare line feeds", "HTTP/1.1 500 Internal\nServer: x\n\n<fault/>", HttpAnswer{500, "<fault/>"}},
      {"crlf wins over an earlier lf pair", "HTTP/1.0 204 No\r\nA: b\r\n\r\nx\n\ny", HttpAnswer{204, "x\n\ny"}},
      {"body kept as is, no chunk decoding", "HTTP/1.1 200 OK\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       HttpAnswer{200, "4\r\nabcd\r\n0\r\n\r\n"}},
      {"invalid utf-8 replaced", "HTTP/1.1 200 OK\r\n\r\n\xff", HttpAnswer{200, "\xef\xbf\xbd"}},
      {"no number in the status line", "HTTP/1.1 OK 200\r\n\r\nbody", std::nullopt},
      {"status too large", "HTTP/1.1 70000 Big\r\n\r\n", std::nullopt},
      {"one token only", "HTTP/1.1\r\n\r\n", std::nullopt},
      {"no end of headers", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_answer(c.raw), c.want) << c.name;
}

TEST(HttpAnswer, ReadingStopsAfterTheChunkThatCrossesTheCap) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The peer keeps its end open and has more than 64 KiB waiting.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string block(1000, 'x');
    while (!stop) {
      if (::send(sv[1], block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  // The deadline is an hour away and the peer does not close, so the size cap is what must end
  // this read. The last chunk is kept whole, which is why the result may pass the cap by less than
  // one chunk.
  auto raw = read_http_answer(sv[0], rt::system_clock(), rt::system_clock().now() + std::chrono::hours(1));
  // Setting the flag is not enough, since the writer may be blocked in send on a full buffer. The
  // shutdown makes that send fail, and without it the join could hang.
  stop = true;
  ::shutdown(sv[0], SHUT_RDWR);
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_GE(raw.size(), kHttpAnswerCap);
  EXPECT_LT(raw.size(), kHttpAnswerCap + kHttpReadChunk);
}

// A clock that moves one second each time it is read.
class SteppingClock final : public rt::Clock {
 public:
  rt::MonoTime now() const override { return rt::MonoTime{} + std::chrono::seconds(++ticks_); }
  rt::WallTime wall_now() const override { return {}; }

 private:
  mutable std::atomic<int> ticks_{0};
};

TEST(HttpAnswer, ADribblingDeviceIsCutAtTheDeadline) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      if (::send(sv[1], "y", 1, MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  SteppingClock clock;
  // This reading is second 1, so the deadline is second 4 and later readings give 2, 3, 4. The cut
  // depends on how often the clock is read, not on real time.
  auto start = clock.now();
  auto raw = read_http_answer(sv[0], clock, start + std::chrono::seconds(3));
  stop = true;
  ::shutdown(sv[0], SHUT_RDWR);
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  // Two reads fit before the deadline; the device would have gone on for ever.
  EXPECT_FALSE(raw.empty());
  EXPECT_LT(raw.size(), kHttpAnswerCap);
}

// Only loopback here: a refusal that failed must not send anything off this
// machine. Public and shared-space destinations are refused by the same check.
TEST(LanHttp, RefusesNonPrivateAddressesWithoutConnecting) {
  // Non-blocking, so that accept below returns at once when no connection is queued instead of
  // waiting for one.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  Endpoint4 loopback{{127, 0, 0, 1}, ntohs(sa.sin_port)};
  EXPECT_FALSE(tiny_lan_http_request(loopback, "127.0.0.1", "GET", "/", {}, ""));
  EXPECT_LT(::accept(l, nullptr, nullptr), 0) << "no connection was attempted";
  ::close(l);
}

}  // namespace
}  // namespace wevi_zivara::portmap
