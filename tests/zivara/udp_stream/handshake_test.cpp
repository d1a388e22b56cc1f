// Opening streams: the host's cookie exchange and limits, the controller's
// connect against a scripted host and against our acceptor behind our
// multiplexer, the split of fast-path datagrams, and punched sockets.
#include <gtest/gtest.h>

#include "zivara/udp_stream/stream_fixture.hpp"

namespace us = wevi_zivara::udp_stream;
namespace rt = wevi_zivara::rt;
using namespace wevi_test::ustream;

namespace {

us::Bytes syn_from(std::uint64_t id, std::optional<us::Cookie> c, std::uint8_t dir = us::kDirController) {
  auto d = us::encode_syn_packet(id, c);
  d[3] = dir;
  return d;
}

us::Cookie cookie_of(const us::Bytes& answer) {
  us::Cookie c{};
  std::copy(answer.begin() + 16, answer.begin() + 28, c.begin());
  return c;
}

// The acceptor on a socket of its own, driven by hand.
struct AcceptorRig {
  TestLoop loop;
  std::shared_ptr<udp::socket> sock = std::make_shared<udp::socket>(loop.io(), ep("127.0.0.1", 0));
  std::shared_ptr<us::HostUdpStreamAcceptor> acc;
  std::optional<us::AcceptReceiver> accepted;
  TestSocket ctl{ep("127.0.0.1", 0)};
  explicit AcceptorRig(const rt::Clock* clock = nullptr) {
    auto made = us::HostUdpStreamAcceptor::create(loop.ex(), clock);
    acc = made->first;
    accepted.emplace(std::move(made->second));
  }
  void feed(const us::Bytes& d, const udp::endpoint& from) { acc->handle_datagram(d, from, sock); }
  void feed(const us::Bytes& d) { feed(d, ctl.local()); }
  std::optional<us::Bytes> answer() {
    auto r = ctl.recv(30s);
    if (!r) return std::nullopt;
    return r->first;
  }
  // The next SYN answer; the stream's own segments before it are skipped.
  std::optional<us::Bytes> syn_answer() {
    while (auto a = answer())
      if ((*a)[2] == us::kTypeSynAnswer) return a;
    return std::nullopt;
  }
  // Opens a stream from `from` through both steps.
  void open(std::uint64_t id, const udp::endpoint& from) {
    feed(syn_from(id, acc->compute_syn_cookie(id, from)), from);
  }
};

TEST(Acceptor, ChallengeThenAcceptDeliversOneStream) {
  AcceptorRig r;
  r.feed(syn_from(42, std::nullopt));
  auto a = r.answer();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 28u);
  EXPECT_EQ((*a)[2], us::kTypeSynAnswer);
  EXPECT_EQ((*a)[3], us::kDirHost);
  EXPECT_EQ(us::segment_stream_id(*a), 42u);
  EXPECT_EQ((*a)[12], us::kSynChallenge);
  const auto cookie = cookie_of(*a);
  EXPECT_EQ(cookie, r.acc->compute_syn_cookie(42, r.ctl.local()));

  r.feed(syn_from(42, cookie));
  auto b = r.answer();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[12], us::kSynAccepted);
  EXPECT_EQ(cookie_of(*b), cookie);
  auto stream = r.accepted->try_pop();  // kept: a released stream would send FIN here
  ASSERT_TRUE(stream);
  EXPECT_EQ(r.acc->live_streams(), 1u);

  r.feed(syn_from(42, cookie));  // a repeat: accepted again, nothing new
  auto c = r.answer();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[12], us::kSynAccepted);
  EXPECT_FALSE(r.accepted->try_pop());
  EXPECT_EQ(r.acc->live_streams(), 1u);
}

// A copy of the accepted SYN that arrives after its stream has ended (held
// back or duplicated on the way) opens nothing: no stream waits in the accept
// queue for a controller that has gone. After 60 s, or 1,024 later endings,
// the id is forgotten.
TEST(Acceptor, LateCopyOfAnAcceptedSynOpensNothingOnceItsStreamHasEnded) {
  rt::ManualClock clock;
  AcceptorRig r(&clock);
  // Opens `count` streams from `first` on, at most 8 from one address, and
  // ends them from both sides.
  auto open_and_end = [&](std::uint64_t first, std::uint64_t count) {
    std::vector<us::AcceptedStream> held;
    for (auto id = first; id < first + count; ++id) {
      const std::string ip = "127.0.0." + std::to_string(2 + id % 8);
      r.open(id, ep(ip.c_str(), static_cast<std::uint16_t>(20000 + id % 8000)));
      if (auto s = r.accepted->try_pop()) held.push_back(std::move(*s));
    }
    const bool all = held.size() == count;
    held.clear();
    for (auto id = first; id < first + count; ++id) r.feed(us::encode_fin_packet(us::kDirController, id, 0));
    return all && eventually([&] { return r.acc->live_streams() == 0; }, 30s) && !r.accepted->try_pop();
  };
  // The late copy of the accepted SYN for `id`: the status of its answer.
  auto late_copy = [&](std::uint64_t id) {
    r.open(id, r.ctl.local());
    auto a = r.syn_answer();
    return a ? (*a)[12] : 0;
  };
  ASSERT_TRUE(open_and_end(61, 1));
  EXPECT_EQ(late_copy(61), us::kSynRefused);
  EXPECT_FALSE(r.accepted->try_pop());
  EXPECT_EQ(r.acc->live_streams(), 0u);

  clock.advance(59s);
  EXPECT_EQ(late_copy(61), us::kSynRefused);
  clock.advance(1s);
  EXPECT_EQ(late_copy(61), us::kSynAccepted);  // forgotten: a new stream
  auto again = r.accepted->try_pop();
  ASSERT_TRUE(again);
  EXPECT_EQ(r.acc->live_streams(), 1u);
  again.reset();
  r.feed(us::encode_fin_packet(us::kDirController, 61, 0));
  ASSERT_TRUE(eventually([&] { return r.acc->live_streams() == 0; }, 30s));

  // 61 ended once more; 1,024 later endings push it out.
  for (std::uint64_t first = 1000; first < 1000 + us::kEndedIdsKept; first += us::kMaxLiveStreams)
    ASSERT_TRUE(open_and_end(first, us::kMaxLiveStreams)) << first;
  EXPECT_EQ(late_copy(1000), us::kSynRefused);
  EXPECT_EQ(late_copy(61), us::kSynAccepted);
  EXPECT_TRUE(r.accepted->try_pop());
}

TEST(Acceptor, CookieIsBoundToTheSourceAddress) {
  AcceptorRig r;
  TestSocket other(ep("127.0.0.1", 0));
  const auto cookie = r.acc->compute_syn_cookie(5, r.ctl.local());
  EXPECT_NE(cookie, r.acc->compute_syn_cookie(5, other.local()));
  EXPECT_NE(cookie, r.acc->compute_syn_cookie(6, r.ctl.local()));
  r.acc->handle_datagram(syn_from(5, cookie), other.local(), r.sock);
  auto a = other.recv(30s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first[12], us::kSynChallenge);
  EXPECT_EQ(cookie_of(a->first), r.acc->compute_syn_cookie(5, other.local()));
}

TEST(Acceptor, MalformedSynsGetNoAnswer) {
  AcceptorRig r;
  auto short_syn = syn_from(9, std::nullopt);
  short_syn.pop_back();
  r.feed(syn_from(0, std::nullopt));
  r.feed(syn_from(9, std::nullopt, us::kDirHost));
  r.feed(short_syn);
  r.feed(us::encode_syn_answer(9, us::kSynAccepted, us::Cookie{}));
  r.feed(syn_from(11, std::nullopt));  // the first one answered
  auto a = r.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(us::segment_stream_id(*a), 11u);
}

TEST(Acceptor, RefusesBeyond64StreamsAndBeyond8PerAddress) {
  AcceptorRig r;
  for (std::uint16_t i = 0; i < 8; ++i) r.open(100 + i, ep("127.0.0.1", static_cast<std::uint16_t>(20000 + i)));
  r.open(200, r.ctl.local());
  auto a = r.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(us::segment_stream_id(*a), 200u);
  EXPECT_EQ((*a)[12], us::kSynRefused);
  EXPECT_EQ(r.acc->live_streams(), 8u);

  for (int ip = 2; ip <= 8; ++ip)
    for (std::uint16_t i = 0; i < 8; ++i) {
      const std::string addr = "127.0.0." + std::to_string(ip);
      r.open(1000 * ip + i, ep(addr.c_str(), static_cast<std::uint16_t>(20000 + i)));
    }
  EXPECT_EQ(r.acc->live_streams(), 64u);
  TestSocket fresh(ep("127.0.0.9", 0));
  r.acc->handle_datagram(syn_from(300, r.acc->compute_syn_cookie(300, fresh.local())), fresh.local(), r.sock);
  auto b = fresh.recv(30s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->first[12], us::kSynRefused);
  EXPECT_EQ(r.acc->live_streams(), 64u);
  std::size_t delivered = 0;
  while (r.accepted->try_pop()) ++delivered;
  EXPECT_EQ(delivered, 64u);
}

TEST(Acceptor, SegmentsReachTheDriverFromAnySourceButOnlyInTheControllersDirection) {
  AcceptorRig r;
  r.open(77, r.ctl.local());
  auto s = r.accepted->try_pop();
  ASSERT_TRUE(s);
  const us::Bytes bad{'b', 'a', 'd'}, good{'o', 'k'};
  r.feed(us::encode_data_packet(us::kDirHost, 77, 0, 0, 0, bad));
  r.feed(us::encode_data_packet(us::kDirController, 77, 0, 0, 0, good), ep("127.0.0.3", 4444));
  auto got = r.loop.run([&]() -> asio::awaitable<std::string> {
    us::Bytes buf(16);
    auto n = co_await s->stream->read_some(asio::buffer(buf));
    co_return n ? std::string(buf.begin(), buf.begin() + *n) : std::string("error");
  });
  EXPECT_EQ(got, "ok");
}

TEST(Acceptor, UntakenStreamsAreReleasedAndLeaveTheTable) {
  AcceptorRig r;
  r.open(5, r.ctl.local());
  r.accepted.reset();  // the session server is gone: the waiting stream goes too
  EXPECT_TRUE(eventually([&] { return r.acc->live_streams() == 0; }));
}

// ---- the controller's connect against a scripted host ----

struct ScriptedHost {
  TestSocket sock{ep("127.0.0.1", 0)};
  udp::endpoint addr() const { return sock.local(); }
  // The next SYN; the controller's address and the datagram.
  std::optional<std::pair<us::Bytes, udp::endpoint>> syn(std::chrono::milliseconds within = 30s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto r = sock.recv(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (r && r->first.size() >= 28 && r->first[2] == us::kTypeSyn) return r;
    }
    return std::nullopt;
  }
};

asio::awaitable<rt::IoResult<std::shared_ptr<us::UdpReliableStream>>> connect(udp::endpoint to,
                                                                              std::chrono::milliseconds budget) {
  co_return co_await us::connect_udp_reliable_stream(to, budget);
}

TEST(ClientConnect, ChallengeThenCookieSynThenAccepted) {
  TestLoop loop;
  ScriptedHost host;
  auto pending = asio::co_spawn(loop.io(), connect(host.addr(), 5000ms), asio::use_future);
  auto first = host.syn();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first[12], 0);
  const std::uint64_t id = us::segment_stream_id(first->first);
  EXPECT_NE(id, 0u);
  us::Cookie c;
  c.fill(0x5C);
  host.sock.send(us::encode_syn_answer(id, us::kSynChallenge, c), first->second);
  std::optional<std::pair<us::Bytes, udp::endpoint>> with_cookie;
  while (auto s = host.syn())
    if (s->first[12] == 12) {
      with_cookie = s;
      break;
    }
  ASSERT_TRUE(with_cookie);
  EXPECT_EQ(cookie_of(with_cookie->first), c);
  host.sock.send(us::encode_syn_answer(id, us::kSynAccepted, c), with_cookie->second);
  auto s = pending.get();
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE((*s)->client_transport());
  EXPECT_EQ((*s)->client_transport()->peer(), host.addr());
  loop.call([&] { s->reset(); });
}

TEST(ClientConnect, FailuresCarryKindAndText) {
  TestLoop loop;
  ScriptedHost silent;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = loop.run(connect(silent.addr(), 1200ms));
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1200ms);
  EXPECT_EQ(r.error().kind, rt::IoErrorKind::timed_out);
  EXPECT_EQ(r.error().message,
            "UDP P2P stream handshake timed out (127.0.0.1:" + std::to_string(silent.addr().port()) + ")");
  int syns = 0;
  while (silent.sock.recv(0ms)) ++syns;
  EXPECT_GE(syns, 5);  // about every 45 ms

  // An acceptance from another IP address counts for nothing.
  ScriptedHost host;
  TestSocket stranger(ep("127.0.0.2", 0));
  auto pending = asio::co_spawn(loop.io(), connect(host.addr(), 600ms), asio::use_future);
  auto syn = host.syn();
  ASSERT_TRUE(syn);
  stranger.send(us::encode_syn_answer(us::segment_stream_id(syn->first), us::kSynAccepted, us::Cookie{}), syn->second);
  auto ignored = pending.get();
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().kind, rt::IoErrorKind::timed_out);

  // A refusal fails at once.
  ScriptedHost full;
  auto refused_f = asio::co_spawn(loop.io(), connect(full.addr(), 20000ms), asio::use_future);
  syn = full.syn();
  ASSERT_TRUE(syn);
  full.sock.send(us::encode_syn_answer(us::segment_stream_id(syn->first), us::kSynRefused, us::Cookie{}), syn->second);
  auto refused = refused_f.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, rt::IoErrorKind::connection_refused);
  EXPECT_EQ(refused.error().message,
            "UDP P2P stream refused by host (127.0.0.1:" + std::to_string(full.addr().port()) + ")");
}

TEST(ClientConnect, EarlyDataAcceptsAndFastDatagramsAreSplitOff) {
  TestLoop loop;
  ScriptedHost host;
  auto pending = asio::co_spawn(loop.io(), connect(host.addr(), 5000ms), asio::use_future);
  auto syn = host.syn();
  ASSERT_TRUE(syn);
  const std::uint64_t id = us::segment_stream_id(syn->first);
  const us::Bytes first{'f', 'i', 'r', 's', 't'}, other{'x'};
  host.sock.send(us::encode_data_packet(us::kDirHost, id + 1, 0, 0, 0, other), syn->second);
  host.sock.send(us::encode_data_packet(us::kDirHost, id, 0, 0, 0, first), syn->second);
  auto s = pending.get();
  ASSERT_TRUE(s) << s.error().message;
  auto transport = (*s)->client_transport();
  auto fast = transport->take_fast_rx();
  ASSERT_TRUE(fast);
  EXPECT_FALSE(transport->take_fast_rx());

  us::Bytes video(80, 0x11);
  video[0] = 'W';
  video[1] = 'V';
  video[2] = 4;
  host.sock.send(video, syn->second);
  // Wrong direction, then the second segment in the right one.
  const us::Bytes bad{'b'}, good{'2'};
  host.sock.send(us::encode_data_packet(us::kDirController, id, 1, 0, 0, bad), syn->second);
  host.sock.send(us::encode_data_packet(us::kDirHost, id, 1, 0, 0, good), syn->second);

  auto text = loop.run([&]() -> asio::awaitable<std::string> {
    std::string out;
    us::Bytes buf(64);
    while (out.size() < 6) {
      auto n = co_await (*s)->read_some(asio::buffer(buf));
      if (!n || *n == 0) break;
      out.append(buf.begin(), buf.begin() + *n);
    }
    co_return out;
  });
  EXPECT_EQ(text, "first2");
  auto d = loop.run(fast->pop());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, video);
  loop.call([&] { s->reset(); });
}

TEST(ClientConnect, StashedPunchedSocketIsReusedForTheSameIp) {
  TestLoop loop;
  ScriptedHost host;
  auto punched = std::make_shared<udp::socket>(loop.io(), ep("127.0.0.1", 0));
  const auto punched_addr = punched->local_endpoint();
  us::stash_punched_client_socket(ep("127.0.0.1", static_cast<std::uint16_t>(host.addr().port() ^ 1)), punched);
  punched.reset();
  auto pending = asio::co_spawn(loop.io(), connect(host.addr(), 600ms), asio::use_future);
  auto syn = host.syn();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->second, punched_addr);
  (void)pending.get();
  EXPECT_FALSE(us::take_punched_client_socket(loop.io(), host.addr()));  // taken
}

TEST(PunchedSockets, ExactBeforeSameIpStalenessAndEviction) {
  TestLoop loop;
  rt::ManualClock clock;
  us::PunchedSocketList list(clock);
  auto sock = [&] { return std::make_shared<udp::socket>(loop.io(), ep("127.0.0.1", 0)); };
  auto a = sock(), b = sock();
  list.stash(ep("203.0.113.4", 5000), a);
  list.stash(ep("203.0.113.4", 7000), b);
  EXPECT_EQ(list.take(ep("203.0.113.4", 5000)), a);  // exact, though b is newer
  EXPECT_EQ(list.take(ep("203.0.113.4", 6000)), b);  // same IP address
  EXPECT_EQ(list.take(ep("203.0.113.4", 6000)), nullptr);

  list.stash(ep("203.0.113.4", 5000), a);
  auto a2 = sock();
  list.stash(ep("203.0.113.4", 5000), a2);  // replaces
  EXPECT_EQ(list.size(), 1u);
  clock.advance(11999ms);
  EXPECT_EQ(list.take(ep("203.0.113.4", 5000)), a2);
  list.stash(ep("203.0.113.4", 5000), a);
  clock.advance(12s);
  EXPECT_EQ(list.take(ep("203.0.113.4", 6000)), nullptr);  // stale

  std::vector<std::shared_ptr<udp::socket>> many;
  for (int i = 0; i < 33; ++i) {
    many.push_back(sock());
    list.stash(ep("198.51.100.1", static_cast<std::uint16_t>(1000 + i)), many.back());
  }
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(list.take(ep("198.51.100.1", 1000)), many[32]);  // the first went; the newest same-IP one comes
  EXPECT_EQ(list.take(ep("198.51.100.1", 1001)), many[1]);
}

// A stashed socket ends with the context it was opened on, while that context can still
// take it off its reactor, and never shows in another context's list: a process-wide
// list freed them after the runtime, touching its freed reactor at exit.
TEST(PunchedSockets, EachContextKeepsItsOwnAndTheyEndWithIt) {
  std::weak_ptr<udp::socket> kept;
  {
    rt::Runtime first(1);
    TestLoop other;
    auto s = std::make_shared<udp::socket>(first.context(), ep("127.0.0.1", 0));
    kept = s;
    us::stash_punched_client_socket(ep("127.0.0.1", 9), std::move(s));
    EXPECT_EQ(us::punched_client_sockets(first.context()).size(), 1u);
    EXPECT_EQ(us::take_punched_client_socket(other.io(), ep("127.0.0.1", 9)), nullptr);
    EXPECT_FALSE(kept.expired());
  }
  EXPECT_TRUE(kept.expired()) << "the stashed socket outlived its I/O context";
}

// ---- the controller's connect against our acceptor behind our multiplexer ----

TEST(StreamOpen, ConnectDeliversExactlyOneStreamAndLimitsFailAtOnce) {
  TestLoop loop;
  HostSide host(loop.ex());
  ASSERT_TRUE(host.mux);
  std::vector<std::shared_ptr<us::UdpReliableStream>> ours;
  auto first = loop.run(connect(host.addr(), 1200ms));
  ASSERT_TRUE(first) << first.error().message;
  ours.push_back(*first);
  auto one = loop.run(host.accepted->pop());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->peer, (*first)->client_transport()->socket()->local_endpoint());
  EXPECT_FALSE(host.accepted->try_pop());
  for (int i = 1; i < 8; ++i) {
    auto s = loop.run(connect(host.addr(), 1200ms));
    ASSERT_TRUE(s) << s.error().message;
    ours.push_back(*s);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto ninth = loop.run(connect(host.addr(), 1200ms));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().kind, rt::IoErrorKind::connection_refused);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  loop.call([&] { ours.clear(); });
}

}  // namespace
