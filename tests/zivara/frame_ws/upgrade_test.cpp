// The frame server's upgrade and ticket phases against raw TCP clients:
// the exact bytes of every refusal, the time and size bounds, and the
// bound on connections that have not shown a ticket.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "frame_fixture.hpp"
#include "support/other_user.hpp"
#include "support/peers.hpp"
#include "support/sanitizers.hpp"
#include "zivara/client_media/local_client.hpp"

namespace {

using namespace wevi_test::frame_ws;
using wevi_test::wait_until;

const std::string kBad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
const std::string kRefused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
const std::string kClose = std::string("\x88\x00", 2);

TEST(FrameWsRules, HostHeaderTable) {
  struct Case {
    std::optional<std::string> host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"localhost", true},
      {" LocalHost:8080 ", true}, {"127.0.0.1:8080", true},
      {"localhost:8081", false},  {"localhost:08080", false},
      {"[::1]", false},           {"[::1]:8080", false},
      {std::nullopt, false},      {"  ", false},
      {"127.0.0.2", false},       {"localhost:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fws::is_valid_loopback_host_header(c.host, 8080), c.ok) << c.host.value_or("-");
  EXPECT_FALSE(fws::is_valid_loopback_host_header("localhost:0080", 80));
}

TEST(FrameWsRules, OriginTable) {
  struct Case {
    std::optional<std::string> origin;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"http://localhost:5173/", true},
      {"http://127.0.0.1", true},
      {"http://localhost/", true},
      {"HTTP://LOCALHOST:00080", true},
      {"http://127.0.0.1:65535", true},
      {"wevi://localhost", true},
      {"https://wevi.localhost", true},
      {"http://wevi.localhost", true},
      {" WEVI://LOCALHOST ", true},
      {"tauri://localhost", false},
      {"http://evil.localhost", false},
      {"wevi://localhost.evil.example", false},
      {"wevi://evil", false},
      {"app://wevi-zivara.localhost", true},
      {"https://wevi-zivara.localhost", true},
      {"resource://rawfile", true},
      {"resource://rawfile/index.html", true},
      {"arkweb://localhost", true},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:+80", false},
      {"http://localhost:80//", false},
      {"http://localhost:", false},
      {"https://localhost", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"resource://rawfilex", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fws::is_trusted_local_origin(c.origin), c.ok) << c.origin.value_or("-");
}

// JSON text padded with trailing blanks to `n` bytes.
std::string padded(std::string text, std::size_t n) {
  text.resize(n, ' ');
  return text;
}

class FrameWsUpgrade : public testing::Test {
 protected:
  wevi_test::client_media::LocalClient local_;  // outlives the server's sessions
  FrameServer server_;
  void SetUp() override { ASSERT_NE(server_.port, 0); }
  // A session must end (its socket is gone) before the runtime goes.
  void TearDown() override {
    EXPECT_TRUE(wait_until([&] { return local_.client.use_count() <= 2; }));
  }
};

TEST_F(FrameWsUpgrade, AnswersTable) {
  const auto port = server_.port;
  const auto p = std::to_string(port);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    bool then_end = false;  // the client ends its stream after the request
  };
  const std::string whole = upgrade_request(port);
  const Case cases[] = {
      {"ticket in the query, whatever the Host", upgrade_request(port, "/stream?ticket=abc", "[::1]"), kBad},
      {"token anywhere in the target", upgrade_request(port, "/token=x/stream"), kBad},
      {"Host [::1]", upgrade_request(port, "/stream", "[::1]:" + p), kRefused},
      {"our port with a leading zero", upgrade_request(port, "/stream", "127.0.0.1:0" + p), kRefused},
      {"no Host", upgrade_request(port, "/stream", ""), kRefused},
      {"foreign Origin", upgrade_request(port, "/stream", std::nullopt, "https://example.com"), kRefused},
      {"no key", upgrade_request(port, "/stream", std::nullopt, "http://localhost:5173", false), kBad},
      {"no key and a bad Host", upgrade_request(port, "/stream", "example.com", std::nullopt, false), kRefused},
      {"upper-case localhost", upgrade_request(port, "/stream", "LOCALHOST:" + p), kAccepted},
      {"bytes before the 101 are dropped", upgrade_request(port) + "junk", kAccepted},
      // The end of the stream ends the header block, also within a line, and the request is judged at
      // once by what came.
      {"ended before the empty line", whole.substr(0, whole.size() - 2), kAccepted, true},
      {"ended within the key's line", whole.substr(0, whole.size() - 4), kAccepted, true},
      {"ended within a line, no Host", "GET /stream HTTP/1.1\r\nX-Pad: " + std::string(8000, 'p'), kRefused, true},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(c.request));
    if (c.then_end) ASSERT_TRUE(raw.end_sending());
    if (c.answer == kAccepted) {
      EXPECT_EQ(raw.read_some_until(kAccepted.size()), kAccepted) << c.name;
    } else {
      EXPECT_EQ(raw.read_to_end(), c.answer) << c.name;
      EXPECT_TRUE(raw.eof()) << c.name;
    }
  }
}

TEST_F(FrameWsUpgrade, FirstMessageRefusalsGetTheCloseFrame) {
  const auto port = server_.port;
  server_.registry->insert("h1", local_.client);
  const auto used = server_.tickets->issue("h1");
  {
    RawClient first(port);
    ASSERT_TRUE(first.open_session(port, used));
    first.close();
  }
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case cases[] = {
      {"binary first frame", client_frame(2, auth_text(server_.tickets->issue("h1")))},
      {"text of 513 bytes", client_frame(1, padded(auth_text(server_.tickets->issue("h1")), 513))},
      {"other op", client_frame(1, R"({"op":"hello","ticket":")" + server_.tickets->issue("h1") + "\"}")},
      {"ticket not a string", client_frame(1, R"({"op":"auth","ticket":7})")},
      {"not JSON", client_frame(1, "auth " + server_.tickets->issue("h1"))},
      {"ping first", client_frame(9, "x")},
      {"ticket already used", client_frame(1, auth_text(used))},
      {"ticket for a host without a client", client_frame(1, auth_text(server_.tickets->issue("h2")))},
      {"2,049 bytes without a complete frame", Bytes(2049, 0x81)},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    ASSERT_TRUE(raw.send(upgrade_request(port)));
    ASSERT_EQ(raw.read_some_until(kAccepted.size()), kAccepted) << c.name;
    ASSERT_TRUE(raw.send(c.frame));
    EXPECT_EQ(raw.read_to_end(), kClose) << c.name;
    EXPECT_TRUE(raw.eof()) << c.name;
  }
}

TEST_F(FrameWsUpgrade, SilenceAfterTheUpgradeIsClosedAfterFiveSeconds) {
  RawClient raw(server_.port);
  ASSERT_TRUE(raw.send(upgrade_request(server_.port)));
  ASSERT_EQ(raw.read_some_until(kAccepted.size()), kAccepted);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(raw.read_to_end(), kClose);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 20s);
}

TEST_F(FrameWsUpgrade, EndlessHeaderLineIsClosedWithoutAnswer) {
  RawClient raw(server_.port);
  ASSERT_TRUE(raw.send("GET /stream HTTP/1.1\r\nX-Long: " + std::string(9000, 'a')));
  EXPECT_EQ(raw.read_to_end(), "");
  EXPECT_TRUE(raw.eof());
}

TEST_F(FrameWsUpgrade, TooManyHeaderLinesAreClosedWithoutAnswer) {
  std::string r = "GET /stream HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
  RawClient raw(server_.port);
  ASSERT_TRUE(raw.send(r + "\r\n"));
  EXPECT_EQ(raw.read_to_end(), "");
  EXPECT_TRUE(raw.eof());
}

TEST_F(FrameWsUpgrade, IdleConnectionsAreBoundedAndTimedOut) {
  // Each connection starts a header line of almost 8 KiB and stops: one
  // that the server holds keeps its read buffer and the line so far.
  const std::string unfinished = "GET /stream HTTP/1.1\r\nX-Pad: " + std::string(8000, 'p');
  const auto open_idle = [&](std::size_t n) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < n; ++i) {
      idle.push_back(std::make_unique<RawClient>(server_.port));
      EXPECT_TRUE(idle.back()->connected());
      (void)idle.back()->send(unfinished);  // fails for those closed already
    }
    return idle;
  };
  const auto slots_free = [&] {
    RawClient raw(server_.port);
    return raw.send(upgrade_request(server_.port)) && raw.read_some_until(kAccepted.size(), 5s) == kAccepted;
  };
  // A first round of 32, closed by us within their header lines, gives its
  // slots back as soon as the server has read each end of stream: well
  // within 5 s, where waiting for the 10 s bound would take twice that. It
  // leaves the memory of 32 held connections with the allocator: the 100
  // below may reuse it, not grow.
  open_idle(32).clear();
  ASSERT_TRUE(wait_until(slots_free, 5s));
  const std::size_t before = wevi_test::memory_in_use();
  // Taken before they connect: on a busy machine the checks below may take
  // most of the bound themselves.
  const auto t0 = std::chrono::steady_clock::now();
  auto idle = open_idle(100);
  // Accepted in order: the first 32 hold the slots, every later one is
  // closed at once with nothing written.
  for (int i = 32; i < 100; ++i) {
    EXPECT_EQ(idle[i]->read_to_end(), "") << i;
    EXPECT_TRUE(idle[i]->eof()) << i;
  }
  // Memory stays flat: the 68 refused hold nothing. Held, they would take
  // some 25 KiB each, over 2 MiB in all; bounded, the growth stays under
  // 0.7 MiB.
  const std::size_t after = wevi_test::memory_in_use();
  EXPECT_LT(after > before ? after - before : 0, std::size_t{1536} << 10) << "memory grew with idle connections";
  // The 32 are closed by the 10 s upgrade bound, counted from their accept.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(idle[i]->read_to_end(60s), "") << i;
    EXPECT_TRUE(idle[i]->eof()) << i;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
  // The slots are free again.
  EXPECT_TRUE(wait_until(slots_free));
}

TEST_F(FrameWsUpgrade, AnotherUsersPendingConnectionsLeaveRoomForOurs) {
  if (!wevi_test::can_run_as_other_user()) GTEST_SKIP() << "switching to another user needs root";
  // Another local user holds 40 connections before the ticket: each upgraded, then
  // silent; one the server closes is opened again at once.
  wevi_test::Peer holder(wevi_test::as_other_user(
      AS_USER_PATH, wevi_test::idle_holder_argv(server_.port, 40, upgrade_request(server_.port))));
  ASSERT_TRUE(holder.wait_line("holding ")) << holder.describe();
  // The web view, of our user, gets every one of 15 upgrades all the while.
  int served = 0;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 15 && std::chrono::steady_clock::now() < deadline; ++i) {
    RawClient raw(server_.port);
    if (raw.send(upgrade_request(server_.port)) && (last = raw.read_some_until(kAccepted.size(), 20s)) == kAccepted)
      ++served;
  }
  EXPECT_EQ(served, 15) << "the last answer: " << last;
  EXPECT_TRUE(holder.running()) << holder.describe();
}

TEST_F(FrameWsUpgrade, AnotherUsersUnfinishedUpgradeEndsSooner) {
  if (!wevi_test::can_run_as_other_user()) GTEST_SKIP() << "switching to another user needs root";
  // 3 s for another user's upgrade, not the 10 s the web view gets; nothing written.
  wevi_test::Peer exchange(
      wevi_test::as_other_user(AS_USER_PATH, wevi_test::timed_exchange_argv(server_.port, "GET /stream HTTP/1.1\r\n")));
  const auto line = exchange.wait_line("closed after ");
  ASSERT_TRUE(line) << exchange.describe();
  const int ms = std::stoi(*line);
  EXPECT_GE(ms, 2'500) << *line;
  EXPECT_LT(ms, 8'000) << *line;
  EXPECT_EQ(line->substr(line->find(':')), ": ") << "nothing written: " << *line;
}

}  // namespace
