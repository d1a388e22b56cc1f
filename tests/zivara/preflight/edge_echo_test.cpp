// The relay edge echo probe against scripted echo servers on loopback
// addresses (127.0.0.x), each standing for one relay endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/io_loop.hpp"
#include "support/peers.hpp"
#include "zivara/preflight/edge_echo.hpp"
#include "zivara/preflight/fake_udp.hpp"

namespace wp = wevi_zivara::preflight;
namespace rt = wevi_zivara::rt;
using namespace std::chrono_literals;
using wevi_test::Answer;
using wevi_test::Bytes;
using wevi_test::FakeUdpServer;

namespace {

struct EchoLab {
  rt::ManualClock clock;
  wp::UdpPreflightStatus status = wp::UdpPreflightStatus::Ok;
  std::unique_ptr<wp::Preflight> p;
  EchoLab() {
    wp::PreflightEnv env = wp::PreflightEnv::production();
    env.clock = &clock;
    env.self_test = [this] { return wp::UdpPreflightReport{1, status, true, false}; };
    p = std::make_unique<wp::Preflight>(env);
  }
  std::vector<wp::EdgeRtt> probe(std::vector<std::string> endpoints, wp::Duration timeout) {
    return wevi_test::run_to_completion(wp::probe_multi_edge_udp_and_nat(std::move(endpoints), timeout, *p));
  }
};

// The reply to an echo request: "WV", 0x0B, the nonce, padding to `size`.
Bytes echo_reply(const Bytes& req, std::size_t size = 36, std::uint8_t type = 0x0B, bool other_nonce = false) {
  Bytes r(req.begin(), req.begin() + std::min<std::size_t>(req.size(), 12));
  r[2] = type;
  if (other_nonce) r[4] ^= 0x55;
  r.resize(size, 0);
  return r;
}

FakeUdpServer::Script replies(std::function<std::vector<Answer>(const Bytes&)> f) {
  return [f](const Bytes& req, int) { return f(req); };
}

std::string endpoint(const FakeUdpServer& s, const char* ip = "127.0.0.1") {
  return "ws://" + std::string(ip) + ":" + std::to_string(s.port());
}

}  // namespace

TEST(EdgeEcho, RequestLayoutAndPorts) {
  auto r = wp::build_edge_echo_request(0x0102030405060708ull);
  Bytes want{'W', 'V', 0x0A, 0x00, 8, 7, 6, 5, 4, 3, 2, 1};
  want.resize(36, 0);
  EXPECT_EQ(Bytes(r.begin(), r.end()), want);
  struct Case {
    const char* text;
    std::uint16_t port;
  } cases[] = {{"wss://192.0.2.10/", 443},      {"wss://192.0.2.10", 443}, {" wss://relay.example:8443// ", 8443},
               {"ws://192.0.2.10", 80},         {"192.0.2.10", 17690},     {"relay.example:9000", 9000},
               {"udp://192.0.2.10:5000", 17690}};  // not a relay URL to the parser
  for (const auto& c : cases) EXPECT_EQ(wp::relay_edge_udp_port(c.text), c.port) << c.text;
}

TEST(EdgeEcho, OnlyAMatchingReplyFromTheEndpointCounts) {
  FakeUdpServer bad(replies([](const Bytes& req) {
    return std::vector<Answer>{{echo_reply(req, 27)},
                               {echo_reply(req, 36, 0x0A)},
                               {echo_reply(req, 36, 0x0B, true)},
                               {echo_reply(req), true}};  // right nonce, from another address
  }));
  FakeUdpServer good(replies([](const Bytes& req) {
                       return std::vector<Answer>{{echo_reply(req, 28)}, {echo_reply(req)}};  // answered twice
                     }),
                     "127.0.0.2");
  EchoLab lab;
  auto r = lab.probe({endpoint(bad), endpoint(good, "127.0.0.2")}, 3s);  // waits it out: bad never answers right
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, endpoint(good, "127.0.0.2"));
  EXPECT_GE(r[0].second, 1u);
  EXPECT_LE(r[0].second, 5000u);
  EXPECT_EQ(bad.requests(), 1);
  EXPECT_EQ(good.requests(), 1);
}

TEST(EdgeEcho, FastestFirst) {
  // The slow endpoint is listed (and sent to) first and answers only after
  // the fast one has answered, so its round trip is never the shorter.
  std::mutex m;
  std::condition_variable cv;
  bool fast_answered = false;
  FakeUdpServer fast(replies([&](const Bytes& req) {
                       std::vector<Answer> a{{echo_reply(req)}};
                       return a;
                     }),
                     "127.0.0.3");
  FakeUdpServer slow(replies([&](const Bytes& req) {
                       std::unique_lock lock(m);
                       cv.wait_for(lock, 30s, [&] { return fast_answered; });
                       return std::vector<Answer>{{echo_reply(req)}};
                     }),
                     "127.0.0.4");
  // The slow one answers once the fast answer has been sent.
  std::thread gate([&] {
    wevi_test::wait_until([&] { return fast.answered() > 0; });
    std::lock_guard lock(m);
    fast_answered = true;
    cv.notify_all();
  });
  EchoLab lab;
  auto r = lab.probe({endpoint(slow, "127.0.0.4"), endpoint(fast, "127.0.0.3")}, 30s);  // ends when both answered
  gate.join();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, endpoint(fast, "127.0.0.3"));
  EXPECT_EQ(r[1].first, endpoint(slow, "127.0.0.4"));
  EXPECT_LE(r[0].second, r[1].second);
}

TEST(EdgeEcho, AtMostFiveEndpointsAndOneEntryPerText) {
  std::vector<std::unique_ptr<FakeUdpServer>> servers;
  std::vector<std::string> texts;
  for (const char* ip :
       {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16", "127.0.0.17"}) {
    servers.push_back(std::make_unique<FakeUdpServer>(
        replies([](const Bytes& req) { return std::vector<Answer>{{echo_reply(req)}}; }), ip));
    texts.push_back(endpoint(*servers.back(), ip));
  }
  EchoLab lab;
  auto r = lab.probe(texts, 30s);  // ends when all five answered
  EXPECT_EQ(r.size(), 5u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(servers[i]->requests(), i < 5 ? 1 : 0) << texts[i];

  // The same text twice: two requests, one entry.
  auto twice = lab.probe({texts[0], texts[0]}, 3s);  // waits it out: one entry for two requests
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(servers[0]->requests(), 3);
}

TEST(EdgeEcho, NothingWithoutUdpOrUsableEndpoints) {
  FakeUdpServer server(replies([](const Bytes& req) { return std::vector<Answer>{{echo_reply(req)}}; }));
  EchoLab lab;
  lab.status = wp::UdpPreflightStatus::NoRoute;
  EXPECT_TRUE(lab.probe({endpoint(server)}, 200ms).empty());
  EXPECT_EQ(server.requests(), 0);
  lab.p->invalidate_udp_preflight_cache();
  lab.status = wp::UdpPreflightStatus::Ok;
  EXPECT_TRUE(lab.probe({}, 200ms).empty());
  EXPECT_TRUE(lab.probe({"wss://[::1]:443", "", "ws://"}, 200ms).empty());  // IPv6 and unreadable entries are skipped
}
