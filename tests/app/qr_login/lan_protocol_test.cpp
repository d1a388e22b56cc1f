// The LAN listener byte for byte over raw loopback sockets: the request
// reader's header and length rules, the dispatch's replies, the slow
// client dropped after 4 s while others are served, the one that sends
// nothing after 2 s, the 33rd connection and the 9th of one address closed
// unread, bodies cut at 32,768 bytes, and the 180 s and 185 s limits
// on a clock moved by hand.
#include "qr_test.hpp"

#include "app/qr_login/lan_protocol.hpp"
#include "app/qr_login/listener.hpp"
#include "zivara/rt/runtime.hpp"

namespace {

using namespace wevi_test::qr;
using Clock = std::chrono::steady_clock;

constexpr const char* kId = "wqr_0123456789abcdef0123";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";
const std::string kDevice = "wcremote-0123456789ab";
const std::string kHostKey(64, 'a');

std::string ok_reply() { return reply_text(200, "OK", R"({"ok":true})"); }
std::string bad_json() { return reply_text(400, "Bad Request", R"({"error":"bad json"})"); }
std::string not_found() { return reply_text(404, "Not Found", R"({"error":"not found"})"); }

class QrListener : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.started());
    auto [tx, rx] = wevi_zivara::rt::make_watch(false);
    auto c = std::make_shared<ql::ActiveDesktopQrChallenge>(std::move(tx));
    c->qr_id = kId;
    c->nonce = kNonce;
    c->cloud_url = cloud.base_url();
    c->expires_at_ms = clock.unix_millis() + ql::kQrChallengeLifetimeMs;
    challenge = c;
    (void)slot->with([&](ql::ChallengePtr& s) { s = c; });
    ql::QrListenerContext ctx;
    ctx.qr_id = kId;
    ctx.nonce = kNonce;
    ctx.slot = slot;
    ctx.clock = &clock;
    ctx.authority_pubkey_hex = cloud.authority_pubkey_hex();
    ctx.device_id = kDevice;
    ctx.host_pubkey_hex = kHostKey;
    auto listener = ql::open_qr_auth_listener(runtime.executor());
    ASSERT_TRUE(listener) << listener.error();
    port = listener->local_endpoint().port();
    ql::serve_qr_auth_listener(runtime.executor(), std::move(*listener), std::move(rx), std::move(ctx));
  }
  void TearDown() override { (void)ql::take_challenge(*slot); }

  json confirm(int idle = 30) {
    EXPECT_TRUE(
        cloud.script({{"cmd", "sign_lease"}, {"public_key_hex", kHostKey}, {"user_id", "u"}, {"device_id", kDevice}}));
    json login = {{"user_id", "u"},
                  {"email", "e@example.test"},
                  {"display_name", "E"},
                  {"avatar", ""},
                  {"access_token", "at"},
                  {"refresh_token", "rt"},
                  {"lease", cloud.last_ack()["lease"]}};
    return {{"id", kId},
            {"nonce", kNonce},
            {"trust_mode", "trusted"},
            {"idle_timeout_mins", idle},
            {"login", std::move(login)}};
  }
  std::string status() {
    return slot->with([](ql::ChallengePtr& c) { return c ? c->status : std::string("none"); }).value_or("poisoned");
  }
  bool refuses_connections() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const int fd = dial_tcp(port);
      if (fd < 0) return true;
      ::close(fd);
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  wevi_test::CloudFixture cloud;
  wevi_zivara::rt::ManualClock clock;
  wevi_zivara::rt::Runtime runtime{2};
  std::shared_ptr<ql::QrChallengeSlot> slot = std::make_shared<ql::QrChallengeSlot>("desktop_qr_challenge");
  ql::ChallengePtr challenge;
  std::uint16_t port = 0;
};

TEST_F(QrListener, RepliesByRequestLineAndBody) {
  const std::string scan = R"({"id":")" + std::string(kId) + R"(","nonce":")" + kNonce + "\"}";
  const struct {
    const char* name;
    std::string request;
    std::string reply;
  } cases[] = {
      {"options, any path", "OPTIONS /anything HTTP/1.1\r\n\r\n", reply_text(204, "No Content", "")},
      {"get", "GET /qr/scan HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", not_found()},
      {"lower-case post", "post /qr/scan HTTP/1.1\r\n\r\n", not_found()},
      {"no content length", "POST /qr/scan HTTP/1.1\r\n\r\n" + scan, bad_json()},
      {"length +N", "POST /qr/scan HTTP/1.1\r\nContent-Length: +" + std::to_string(scan.size()) + "\r\n\r\n" + scan,
       ok_reply()},
      {"name in mixed case",
       "POST /qr/scan HTTP/1.1\r\ncontent-LENGTH: " + std::to_string(scan.size()) + "\r\n\r\n" + scan, ok_reply()},
      {"length with a letter",
       "POST /qr/scan HTTP/1.1\r\nContent-Length: " + std::to_string(scan.size()) + "x\r\n\r\n" + scan, bad_json()},
      {"the later length counts",
       "POST /qr/scan HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: " + std::to_string(scan.size()) + "\r\n\r\n" +
           scan,
       ok_reply()},
      {"bytes after the counted body", post("/qr/scan", scan) + "garbage", ok_reply()},
      {"a longer path is a scan", post("/qr/scanner", scan), ok_reply()},
      {"only id and nonce", post("/qr/scan", scan), ok_reply()},
      {"an extra key", post("/qr/scan", R"({"id":")" + std::string(kId) + R"(","nonce":")" + kNonce + R"(","x":1})"),
       ok_reply()},
      {"array form", post("/qr/scan", R"([")" + std::string(kId) + R"(",")" + kNonce + R"(",null,null])"), ok_reply()},
      {"a key twice", post("/qr/scan", R"({"id":")" + std::string(kId) + R"(","id":"x","nonce":")" + kNonce + "\"}"),
       bad_json()},
      {"not json", post("/qr/scan", "hello"), bad_json()},
      {"wrong nonce", post("/qr/scan", R"({"id":")" + std::string(kId) + R"(","nonce":"00"})"),
       reply_text(401, "Unauthorized", R"({"error":"invalid qr nonce"})")},
      {"wrong id", post("/qr/scan", R"({"id":"wqr_x","nonce":")" + std::string(kNonce) + "\"}"),
       reply_text(401, "Unauthorized", R"({"error":"invalid qr nonce"})")},
      {"unknown line", "HELLO\r\n\r\n", not_found()},
  };
  for (const auto& c : cases) EXPECT_EQ(http_exchange(port, c.request), c.reply) << c.name;
}

TEST_F(QrListener, ConfirmBodiesOfTheWrongShapeAreBadJson) {
  json without_login = confirm();
  without_login.erase("login");
  json negative = confirm();
  negative["idle_timeout_mins"] = -1;
  json capitals = confirm();
  capitals["trust_mode"] = "TRUSTED";
  for (const json& body : {without_login, negative, capitals})
    EXPECT_EQ(http_exchange(port, post("/qr/confirm", body.dump())), bad_json()) << body.dump();
  EXPECT_EQ(status(), "pending");
}

TEST_F(QrListener, AScanWithAWrongNonceLeavesThePendingChallenge) {
  EXPECT_EQ(http_exchange(port, post("/qr/scan", R"({"id":")" + std::string(kId) + R"(","nonce":"bad"})")),
            reply_text(401, "Unauthorized", R"({"error":"invalid qr nonce"})"));
  EXPECT_EQ(status(), "pending");
  EXPECT_EQ(http_exchange(port, post("/qr/scan", R"({"id":")" + std::string(kId) + R"(","nonce":")" + kNonce +
                                                     R"(","scanner_email":"a@b"})")),
            ok_reply());
  EXPECT_EQ(status(), "scanned");
  EXPECT_EQ(challenge->scanner_email, "a@b");
  EXPECT_EQ(challenge->scanner_name, std::nullopt);
}

TEST_F(QrListener, ASilentClientIsDroppedAfterFourSecondsWhileOthersAreServed) {
  const int silent = dial_tcp(port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(send_all(silent, "POST /qr/scan HTTP/1.1\r\n"));
  const auto began = Clock::now();
  EXPECT_EQ(http_exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n"), reply_text(204, "No Content", ""));
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(3));
  // Nothing happens until the clock reaches 4 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  char probe;
  EXPECT_EQ(::recv(silent, &probe, 1, MSG_DONTWAIT), -1);
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(read_all(silent), "");  // closed, no reply
  ::close(silent);
}

// A 33rd connection, from an address holding none, takes the place of the
// oldest connection of the addresses holding most; that one is closed unread,
// and its address refused for a second.
TEST_F(QrListener, A33rdConnectionTakesTheOldestOnesPlace) {
  // Four loopback addresses, each with its full share.
  const auto from = [](std::size_t i) { return "127.0.0." + std::to_string(1 + i / ql::kQrMaxConnectionsPerAddress); };
  std::vector<int> held;
  for (std::size_t i = 0; i < ql::kQrMaxConnections; ++i) {
    const int fd = dial_tcp(port, "127.0.0.1", from(i).c_str());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /qr/scan HTTP/1.1\r\n"));
    held.push_back(fd);
  }
  // The listener has taken them all before the next one comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int extra = dial_tcp(port, "127.0.0.1", "127.0.0.9");
  ASSERT_GE(extra, 0);
  send_all(extra, "OPTIONS / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_all(extra), reply_text(204, "No Content", ""));
  ::close(extra);
  EXPECT_EQ(read_all(held.front()), "");
  char probe;
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(::recv(held[i], &probe, 1, MSG_DONTWAIT), -1) << i;
  // Once they are gone there is room again, for the address that made way once its second is over.
  for (int fd : held) ::close(fd);
  EXPECT_EQ(http_exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n"), "");
  clock.advance(ql::kQrGiveWayPenalty);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string reply;
  while ((reply = http_exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n")).empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reply, reply_text(204, "No Content", ""));
}

TEST_F(QrListener, OneAddressHoldsAtMostItsShare) {
  std::vector<int> held;
  for (std::size_t i = 0; i < ql::kQrMaxConnectionsPerAddress; ++i) {
    const int fd = dial_tcp(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /qr/scan HTTP/1.1\r\n"));
    held.push_back(fd);
  }
  // One more from that address is closed unread; another address is served.
  const int extra = dial_tcp(port);
  ASSERT_GE(extra, 0);
  send_all(extra, "OPTIONS / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_all(extra), "");
  ::close(extra);
  EXPECT_EQ(http_exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n", "127.0.0.2"), reply_text(204, "No Content", ""));
  for (int fd : held) ::close(fd);
}

TEST_F(QrListener, AConnectionThatSendsNothingIsDroppedAfterTwoSeconds) {
  const int silent = dial_tcp(port);
  const int started = dial_tcp(port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(started, 0);
  ASSERT_TRUE(send_all(started, "POST /qr/scan HTTP/1.1\r\n"));
  // The listener has taken both before the clock moves.
  EXPECT_EQ(http_exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n"), reply_text(204, "No Content", ""));
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(read_all(silent), "");  // closed, no reply
  // One that began its request keeps its 4 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  char probe;
  EXPECT_EQ(::recv(started, &probe, 1, MSG_DONTWAIT), -1);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(read_all(started), "");
  ::close(silent);
  ::close(started);
}

TEST_F(QrListener, BodiesAreCutAtTheBufferAndHeadersMustEndWithinIt) {
  // A valid scan padded past the buffer: the cut JSON is bad.
  std::string scan =
      R"({"id":")" + std::string(kId) + R"(","nonce":")" + kNonce + R"(","x":")" + std::string(40'000, 'p') + "\"}";
  EXPECT_EQ(http_exchange(port, post("/qr/scan", scan)), bad_json());
  // A header that never ends within 32,768 bytes gets no reply.
  EXPECT_EQ(http_exchange(port, "POST /qr/scan HTTP/1.1\r\nX: " + std::string(40'000, 'h')), "");
  // A length beyond what arrives is limited to what arrived (the peer ends its side).
  const int fd = dial_tcp(port);
  ASSERT_GE(fd, 0);
  send_all(fd, "POST /qr/scan HTTP/1.1\r\nContent-Length: 999\r\n\r\n" + std::string(R"({"id":")") + kId +
                   R"(","nonce":")" + kNonce + "\"}");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), ok_reply());
  ::close(fd);
}

TEST_F(QrListener, AConfirmAt181SecondsIsExpiredAndTheListenerEndsAt185) {
  clock.advance(std::chrono::seconds(181));
  EXPECT_EQ(http_exchange(port, post("/qr/confirm", confirm().dump())),
            reply_text(400, "Bad Request", R"({"error":"qr expired"})"));
  EXPECT_EQ(status(), "pending");
  // Scans are still recorded until the listener ends.
  EXPECT_EQ(http_exchange(port, post("/qr/scan", R"({"id":")" + std::string(kId) + R"(","nonce":")" + kNonce + "\"}")),
            ok_reply());
  EXPECT_EQ(status(), "scanned");
  EXPECT_GE(dial_tcp(port), 0);
  clock.advance(std::chrono::seconds(4));
  EXPECT_TRUE(refuses_connections());
}

TEST_F(QrListener, AConfirmWithinTheTimeIsStoredWithTheChallengesCloud) {
  json body = confirm(0);
  body["cloud_url"] = "http://elsewhere.invalid";
  EXPECT_EQ(http_exchange(port, post("/qr/confirm", body.dump())), ok_reply());
  EXPECT_EQ(status(), "confirmed");
  ASSERT_TRUE(challenge->confirmed_login);
  EXPECT_EQ(challenge->confirmed_login->cloud_url, cloud.base_url());
  EXPECT_EQ(challenge->idle_timeout_mins, 5u);
}

TEST_F(QrListener, TheListenerStopsWhenItsSenderGoesWithoutAStopValue) {
  // The challenge leaves without its stop value set: its listener must not outlive it.
  auto [tx, rx] = wevi_zivara::rt::make_watch(false);
  (void)rx;
  auto taken = slot->with([](ql::ChallengePtr& c) { return std::exchange(c, nullptr); });
  ASSERT_TRUE(taken && *taken);
  std::swap((*taken)->stop_signal, tx);
  (*taken).reset();  // sends on the fresh channel
  {
    auto gone = std::move(tx);
  }
  EXPECT_TRUE(refuses_connections());
}

TEST(QrRequestReader, ContentLengthValues) {
  const struct {
    const char* text;
    std::uint64_t value;
  } cases[] = {{"17", 17},
               {"+17", 17},
               {"17x", 0},
               {"-1", 0},
               {"", 0},
               {"1 7", 0},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", 0},
               {"+", 0}};
  for (const auto& c : cases) EXPECT_EQ(ql::parse_content_length(c.text), c.value) << c.text;
}

}  // namespace
