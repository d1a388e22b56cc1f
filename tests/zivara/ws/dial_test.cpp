// Dialing: the race rules as tables, and races against local listeners that
// accept, refuse and stall (all on 127.0.0.1, names resolved by a fake).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/coro_support.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/client.hpp"
#include "zivara/ws/dial.hpp"

#include <fmt/format.h>

using namespace wevi_zivara::ws;
using namespace std::chrono_literals;
using asio::ip::tcp;
using wevi_test::run_coro;

namespace {

tcp::endpoint ep(const char* a, unsigned short port) { return tcp::endpoint(asio::ip::make_address(a), port); }

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A port with nothing listening on it.
unsigned short refusing_port(asio::io_context& io) {
  tcp::acceptor a(io, ep("127.0.0.1", 0));
  return a.local_endpoint().port();
}

// A listener whose accept queue is full, so further connects stall.
struct StallingListener {
  tcp::acceptor acceptor;
  std::vector<tcp::socket> fillers;
  explicit StallingListener(asio::io_context& io) : acceptor(io) {
    acceptor.open(tcp::v4());
    acceptor.bind(ep("127.0.0.1", 0));
    acceptor.listen(0);
    for (int i = 0; i < 2; ++i) {
      tcp::socket s(io);
      s.open(tcp::v4());
      s.non_blocking(true);
      // A raw non-blocking connect: Asio's synchronous connect would wait.
      auto e = acceptor.local_endpoint();
      (void)::connect(s.native_handle(), e.data(), static_cast<socklen_t>(e.size()));
      fillers.push_back(std::move(s));
    }
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

NetEnv fake_names(Endpoints answer, DnsCache* cache, const wevi_zivara::rt::Clock* clock, int* lookups = nullptr) {
  NetEnv env = NetEnv::production();
  env.dns_cache = cache;
  env.clock = clock;
  env.resolve = [answer, lookups](
                    std::string,
                    std::chrono::steady_clock::duration) -> asio::awaitable<wevi_zivara::rt::IoResult<Endpoints>> {
    if (lookups) ++*lookups;
    co_return answer;
  };
  return env;
}

}  // namespace

TEST(DialRules, SecondWaveLimitTable) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds first;
    std::optional<milliseconds> limit;
  };
  const Case cases[] = {{10ms, std::nullopt}, {15ms, std::nullopt}, {16ms, 15ms},          {40ms, 37ms},
                        {90ms, 75ms},         {179ms, 75ms},        {180ms, std::nullopt}, {200ms, std::nullopt}};
  for (const auto& c : cases) {
    auto l = ecmp_second_wave_limit(c.first);
    EXPECT_EQ(l.has_value(), c.limit.has_value()) << c.first.count();
    if (l && c.limit) {
      EXPECT_EQ(*l, *c.limit) << c.first.count();
    }
  }
}

TEST(DialRules, FanoutInterleaveAndLiterals) {
  EXPECT_EQ(ecmp_fanout(asio::ip::make_address("127.0.0.9")), 1u);
  EXPECT_EQ(ecmp_fanout(asio::ip::make_address("::1")), 1u);
  EXPECT_EQ(ecmp_fanout(asio::ip::make_address("192.168.1.20")), 4u);
  EXPECT_EQ(ecmp_fanout(asio::ip::make_address("203.0.113.5")), 8u);
  Endpoints mixed = {ep("2001:db8::1", 1), ep("2001:db8::2", 1), ep("192.0.2.1", 1)};
  EXPECT_EQ(interleave_families(mixed), (Endpoints{ep("192.0.2.1", 1), ep("2001:db8::1", 1), ep("2001:db8::2", 1)}));
  const std::pair<const char*, bool> literals[] = {{"203.0.113.5:443", true},   {"[2001:db8::1]:443", true},
                                                   {"host.example:443", false}, {"203.0.113.5", false},
                                                   {"2001:db8::1:443", false},  {"1.2.3.4:65536", false}};
  for (auto [text, ok] : literals) EXPECT_EQ(parse_socket_addr(text).has_value(), ok) << text;
}

TEST(DnsCache, LivesFor120SecondsAndPromotesTheWinner) {
  wevi_zivara::rt::ManualClock clock;
  DnsCache cache;
  Endpoints list = {ep("192.0.2.1", 80), ep("192.0.2.2", 80), ep("192.0.2.3", 80)};
  cache.store("h:80", list, clock.now());
  cache.promote("h:80", ep("192.0.2.3", 80));
  clock.advance(119s);
  auto hit = cache.lookup("h:80", clock.now());
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (Endpoints{ep("192.0.2.3", 80), ep("192.0.2.1", 80), ep("192.0.2.2", 80)}));
  cache.promote("h:80", ep("192.0.2.9", 80));  // not listed: inserted at the front
  EXPECT_EQ(cache.lookup("h:80", clock.now())->front(), ep("192.0.2.9", 80));
  clock.advance(1s);
  EXPECT_FALSE(cache.lookup("h:80", clock.now()));
}

TEST(Dial, EndpointRaceStallRefuseAcceptLeavesNoSocketBehind) {
  asio::io_context io;
  StallingListener stall(io);
  tcp::acceptor accept(io, ep("127.0.0.1", 0));
  const unsigned short refuse = refusing_port(io);
  wevi_zivara::rt::ManualClock clock;
  DnsCache cache;
  int lookups = 0;
  Endpoints answer = {ep("127.0.0.1", stall.port()), ep("127.0.0.1", refuse),
                      ep("127.0.0.1", accept.local_endpoint().port())};
  NetEnv env = fake_names(answer, &cache, &clock, &lookups);
  const std::size_t fds_before = open_fds();
  run_coro([&]() -> asio::awaitable<void> {
    auto s = co_await fast_tcp_connect_opts("race.test:1", 6s, false, env);
    CO_ASSERT(s);
    EXPECT_EQ(s->remote_endpoint(), answer[2]);
    // The winner moved to the front of the cached list.
    EXPECT_EQ(cache.lookup("race.test:1", clock.now())->front(), answer[2]);
    // Within 120 s the cache answers; the resolver is not asked again.
    auto again = co_await fast_tcp_connect_opts("race.test:1", 6s, false, env);
    CO_ASSERT(again);
    EXPECT_EQ(lookups, 1);
  });
  // The stalled connects were cancelled and closed: only the accepted
  // connections' server ends are waiting in the accept queue, and no client
  // socket is left open.
  EXPECT_EQ(open_fds(), fds_before);
}

TEST(Dial, FailureTexts) {
  asio::io_context io;
  const unsigned short r1 = refusing_port(io), r2 = refusing_port(io);
  wevi_zivara::rt::ManualClock clock;
  struct Case {
    Endpoints answer;
    bool public_relay;
    std::string endpoint;
    wevi_zivara::rt::IoErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {{ep("127.0.0.1", r1)},
       false,
       "one.test:1",
       wevi_zivara::rt::IoErrorKind::connection_refused,
       "TCP connect failed"},
      {{ep("127.0.0.1", r1), ep("127.0.0.1", r2)},
       false,
       "two.test:1",
       wevi_zivara::rt::IoErrorKind::connection_refused,
       "all resolved endpoints unreachable"},
      {{},
       false,
       "none.test:1",
       wevi_zivara::rt::IoErrorKind::address_not_available,
       "no resolved addresses for none.test:1"},
      {{ep("10.0.0.5", 443), ep("127.0.0.1", 443)},
       true,
       "relay.example.com:443",
       wevi_zivara::rt::IoErrorKind::permission_denied,
       "blocked non-global DNS resolution for public relay relay.example.com:443"},
  };
  for (const auto& c : cases) {
    DnsCache cache;
    NetEnv env = fake_names(c.answer, &cache, &clock);
    run_coro([&]() -> asio::awaitable<void> {
      auto s = co_await fast_tcp_connect_opts(c.endpoint, 6s, c.public_relay, env);
      CO_ASSERT(!s);
      EXPECT_EQ(s.error().kind, c.kind) << c.endpoint;
      EXPECT_EQ(s.error().message, c.message);
    });
  }
  // A literal is dialed once, without cache or filter: the system's refusal.
  DnsCache cache;
  NetEnv env = fake_names({}, &cache, &clock);
  run_coro([&]() -> asio::awaitable<void> {
    auto s = co_await fast_tcp_connect_opts(fmt::format("127.0.0.1:{}", r1), 6s, true, env);
    CO_ASSERT(!s);
    EXPECT_EQ(s.error().kind, wevi_zivara::rt::IoErrorKind::connection_refused);
    EXPECT_EQ(s.error().message, std::system_category().message(ECONNREFUSED));
    EXPECT_EQ(cache.size(), 0u);
  });
}

namespace {
// Accepts n connections and counts those whose first read ends in a reset
// (the others end in an orderly end of stream).
asio::awaitable<int> count_resets(tcp::acceptor& a, int n) {
  int resets = 0;
  for (int i = 0; i < n; ++i) {
    auto s = co_await a.async_accept(asio::use_awaitable);
    char b;
    auto [ec, got] = co_await s.async_read_some(asio::buffer(&b, 1), asio::experimental::as_tuple(asio::use_awaitable));
    (void)got;
    if (ec == asio::error::connection_reset) ++resets;
  }
  co_return resets;
}
}  // namespace

TEST(Dial, EcmpWaveResetsEveryLoser) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor a(ex, ep("127.0.0.1", 0));
    NetEnv env = NetEnv::production();
    auto target = a.local_endpoint();
    Dialer dialer = [target, env](std::size_t) { return connect_single_tuned_tcp_addr(target, env); };
    auto w = co_await ecmp_race_with_dialer(dialer, 4, 0, wevi_zivara::rt::system_clock());
    CO_ASSERT(w);
    tcp::socket kept = w->guard.take();
    EXPECT_TRUE(kept.is_open());
    kept.close();  // the winner ends in order; the three losers were reset
    int resets = co_await count_resets(a, 4);
    EXPECT_EQ(resets, 3);
  });
}

TEST(RacedSocketGuard, ArmedDropResetsTakenDoesNot) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor a(ex, ep("127.0.0.1", 0));
    tcp::socket c1(ex), c2(ex);
    co_await c1.async_connect(a.local_endpoint(), asio::use_awaitable);
    co_await c2.async_connect(a.local_endpoint(), asio::use_awaitable);
    {
      TcpGuard armed = guard_tcp(std::move(c1));
    }
    {
      TcpGuard g = guard_tcp(std::move(c2));
      tcp::socket back = g.take();
      back.close();  // an orderly close: no reset
    }
    auto s1 = co_await a.async_accept(asio::use_awaitable);
    auto s2 = co_await a.async_accept(asio::use_awaitable);
    char b;
    auto [e1, n1] = co_await s1.async_read_some(asio::buffer(&b, 1), asio::experimental::as_tuple(asio::use_awaitable));
    auto [e2, n2] = co_await s2.async_read_some(asio::buffer(&b, 1), asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_EQ(e1, asio::error::connection_reset);
    EXPECT_EQ(e2, asio::error::eof);
  });
}

TEST(ClientConnect, AbandonedWhileWaitingForTheAnswerResetsTheConnection) {
  run_coro([]() -> asio::awaitable<void> {
    using namespace wevi_zivara::rt::race_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor a(ex, ep("127.0.0.1", 0));
    tcp::socket s(ex);
    std::string got;
    // The peer reads the whole request and never answers; the attempt is
    // abandoned once the request has arrived, however slow the machine is.
    auto read_request = [&]() -> asio::awaitable<void> {
      s = co_await a.async_accept(asio::use_awaitable);
      char b[4096];
      while (!got.contains("\r\n\r\n")) {
        auto [e, n] = co_await s.async_read_some(asio::buffer(b), asio::experimental::as_tuple(asio::use_awaitable));
        got.append(b, n);
        if (e) co_return;
      }
    };
    auto url = fmt::format("ws://127.0.0.1:{}/wrp", a.local_endpoint().port());
    auto r = co_await (client_ws_connect(url, "/") || read_request());
    EXPECT_EQ(r.index(), 1u);  // the attempt was still waiting for the answer
    EXPECT_TRUE(got.starts_with("GET /wrp HTTP/1.1\r\nHost: 127.0.0.1:")) << got;
    std::error_code ec;
    for (;;) {
      char b[4096];
      auto [e, n] = co_await s.async_read_some(asio::buffer(b), asio::experimental::as_tuple(asio::use_awaitable));
      if (e) {
        ec = e;
        break;
      }
    }
    EXPECT_EQ(ec, asio::error::connection_reset);
  });
}
