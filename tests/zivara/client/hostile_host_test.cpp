// A host that does what ours never does: replies out of order or late,
// unnumbered events, a Text frame after sealing, floods of terminal and
// tunnel data, a blank host id, no first reply, a network profile naming its
// own STUN servers, pings while never reading. Built from the landed upgrade,
// key exchange and identity.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "hostile_host.hpp"
#include "proto/wire/term_packet.hpp"
#include "support/sanitizers.hpp"
#include "zivara/net_profile/cache.hpp"

namespace wevi_test::client {
namespace {

using wevi_proto::WrpRpcRequest;
using wevi_proto::request::ListTargets;

wevi_proto::event::TargetsSnapshot targets_named(const std::string& id) {
  return wevi_proto::event::TargetsSnapshot{{target(id)}};
}

class HostileHostTest : public testing::Test {
 protected:
  void SetUp() override { use_temp_pinned_hosts(); }
  static cl::ConnectArgs args(HostileHost& h) {
    cl::ConnectArgs a;
    a.address = h.address();
    a.client_name = "c";
    a.client_platform = "linux";
    return a;
  }
  std::shared_ptr<cl::WrpZivaraClient> connect(HostileHost& h, cl::ConnectContext ctx = {}) {
    auto c = runtime_.run(cl::connect_with_account(args(h), std::move(ctx)));
    EXPECT_TRUE(c.has_value()) << c.error();
    return c ? *c : nullptr;
  }
  using CallFuture = std::future<std::expected<WrpRpcMessage, std::string>>;
  CallFuture call(cl::WrpZivaraClient& c, std::uint64_t timeout = 30, cl::CallKinds kinds = {}) {
    return runtime_.start(c.call_rpc(WrpRpcRequest(ListTargets{}), timeout, kinds));
  }
  static std::string target_of(CallFuture& f) {
    auto r = f.get();
    if (!r) return "error: " + r.error();
    auto* t = r->get<wevi_proto::event::TargetsSnapshot>();
    return t && !t->targets.empty() ? t->targets[0].id : "other";
  }
  ClientRuntime runtime_;
};

TEST_F(HostileHostTest, ShuffledAndLateRepliesReachOnlyTheirOwnCall) {
  HostileHost host([](HostSide& h) -> asio::awaitable<void> {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(*wevi_proto::scan_request_id(co_await h.request()));
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) HOSTILE_SEND(h, targets_named("t" + std::to_string(*it)), *it);
    // Request 4 times out on the controller before its reply comes; the
    // late reply must complete nothing, request 5 gets its own.
    auto late = *wevi_proto::scan_request_id(co_await h.request());
    auto fifth = *wevi_proto::scan_request_id(co_await h.request());
    HOSTILE_SEND(h, targets_named("late"), late);
    HOSTILE_SEND(h, targets_named("t" + std::to_string(fifth)), fifth);
  });
  auto c = connect(host);
  ASSERT_TRUE(c);
  auto a = call(*c), b = call(*c), d = call(*c);
  std::set<std::string> got{target_of(a), target_of(b), target_of(d)};
  EXPECT_EQ(got, (std::set<std::string>{"t1", "t2", "t3"}));
  auto timed_out = call(*c, 0);  // waits 1 s
  EXPECT_EQ(timed_out.get().error(), cl::text::kRpcTimedOut);
  auto fifth = call(*c);
  EXPECT_EQ(target_of(fifth), "t5");
  c->disconnect();
}

TEST_F(HostileHostTest, UnnumberedEventsCompleteOnlyACallThatAcceptsThem) {
  std::atomic<int> step{0};
  HostileHost host([&](HostSide& h) -> asio::awaitable<void> {
    co_await h.request();
    HOSTILE_SEND(h, wevi_proto::event::ActionOk{}, std::nullopt);                    // not what list_targets accepts
    HOSTILE_SEND(h, targets_named("pushed"), std::nullopt);                          // a push: cache only
    HOSTILE_SEND(h, (wevi_proto::event::Error{"busy", "host busy"}), std::nullopt);  // completes the one call
    step = 1;
    co_await h.request();
    co_await h.request();
    HOSTILE_SEND(h, (wevi_proto::event::Error{"", "nobody"}), std::nullopt);  // two waiting: completes neither
    HOSTILE_SEND(h, wevi_proto::event::ActionOk{}, std::nullopt);
    step = 2;
    // Interim: a numbered snapshot leaves the call waiting for its action_ok.
    auto id = *wevi_proto::scan_request_id(co_await h.request());
    HOSTILE_SEND(h, targets_named("interim"), id);
    HOSTILE_SEND(h, wevi_proto::event::ActionOk{}, id);
  });
  auto c = connect(host);
  ASSERT_TRUE(c);
  auto one = call(*c);
  auto r = one.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "busy: host busy");
  EXPECT_EQ(c->cached_targets().at(0).id, "pushed");

  auto x = call(*c, 3), y = call(*c, 3);
  EXPECT_EQ(x.get().error(), cl::text::kRpcTimedOut);
  EXPECT_EQ(y.get().error(), cl::text::kRpcTimedOut);
  ASSERT_TRUE(eventually([&] { return step.load() == 2; }));

  cl::CallKinds interim{{wevi_proto::WrpEvent::ActionOk}, {wevi_proto::WrpEvent::TargetsSnapshot}};
  auto z = call(*c, 30, interim);
  auto zr = z.get();
  ASSERT_TRUE(zr.has_value()) << zr.error();
  EXPECT_TRUE(zr->get<wevi_proto::event::ActionOk>());
  EXPECT_EQ(c->cached_targets().at(0).id, "interim");
  c->disconnect();
}

TEST_F(HostileHostTest, TextFrameAfterSealingEndsTheSessionAndFailsWaiters) {
  HostileHost host([](HostSide& h) -> asio::awaitable<void> {
    co_await h.request();
    const std::string t = R"({"event":"action_ok","data":{}})";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
    co_await h.frame(ws::opcode::text, bytes);
  });
  auto c = connect(host);
  ASSERT_TRUE(c);
  auto f = call(*c);
  EXPECT_EQ(f.get().error(), cl::text::kClosedWhileAwaiting);
  EXPECT_FALSE(c->is_connected());
}

TEST_F(HostileHostTest, DisconnectMidFlightFailsEveryWaiter) {
  HostileHost host([](HostSide&) -> asio::awaitable<void> { co_return; });
  auto c = connect(host);
  ASSERT_TRUE(c);
  std::vector<CallFuture> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(call(*c));
  ASSERT_TRUE(eventually([&] { return c->pending_calls() == 3; }));
  c->disconnect();
  for (auto& f : calls) EXPECT_EQ(f.get().error(), cl::text::kClosedWhileAwaiting);
  EXPECT_EQ(runtime_.run(c->call_rpc(WrpRpcRequest(ListTargets{}), 1)).error(), cl::text::kPeerDisconnected);
}

// A caller that gives up takes its waiter with it; the session keeps no
// trace of the call.
TEST_F(HostileHostTest, CancelledCallLeavesNoWaiter) {
  HostileHost host([](HostSide&) -> asio::awaitable<void> { co_return; });
  auto c = connect(host);
  ASSERT_TRUE(c);
  asio::cancellation_signal cancel;
  auto done = std::make_shared<std::promise<bool>>();
  auto strand = asio::make_strand(runtime_.executor());
  auto waiting = [](std::shared_ptr<cl::WrpZivaraClient> c) -> asio::awaitable<void> {
    auto op = c->call_rpc(WrpRpcRequest(ListTargets{}), 60);
    (void)co_await std::move(op);
  };
  asio::co_spawn(strand, waiting(c),
                 asio::bind_cancellation_slot(cancel.slot(), [done](std::exception_ptr e) { done->set_value(!!e); }));
  ASSERT_TRUE(eventually([&] { return c->pending_calls() == 1; }));
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the cancelled call ended as if it had an answer";
  EXPECT_EQ(c->pending_calls(), 0u);
}

TEST_F(HostileHostTest, ThousandCallsFromEightThreadsUseNumbersOneToThousandOnce) {
  std::mutex m;
  std::multiset<std::uint64_t> seen;
  HostileHost host([&](HostSide& h) -> asio::awaitable<void> {
    for (int i = 0; i < 1000; ++i) {
      auto id = wevi_proto::scan_request_id(co_await h.request());
      if (!id) co_return;
      {
        std::lock_guard lock(m);
        seen.insert(*id);
      }
      HOSTILE_SEND(h, targets_named("t" + std::to_string(*id)), *id);
    }
  });
  auto c = connect(host);
  ASSERT_TRUE(c);
  std::atomic<int> own{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 125; ++i) {
        auto f = call(*c);
        auto r = f.get();
        // Each reply names the number it answered; the call learns its own
        // number only through the reply, so check it is one the host saw.
        if (r && r->get<wevi_proto::event::TargetsSnapshot>()) ++own;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(own.load(), 1000);
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 1000u);
  std::uint64_t expect = 1;
  for (auto id : seen) EXPECT_EQ(id, expect++);
  c->disconnect();
}

TEST_F(HostileHostTest, TerminalAndTunnelFloodsStayWithinTheStoreBounds) {
  HostileHost host([](HostSide& h) -> asio::awaitable<void> {
    const std::vector<std::uint8_t> chunk(32768, 'x');
    for (std::uint16_t t = 0; t < 4096; ++t) {
      wevi_proto::event::TerminalAttached a;
      a.term_num = t;
      a.summary.term_id = "term-" + std::to_string(t);
      HOSTILE_SEND(h, a, std::nullopt);
      const auto packet = term_data(t, chunk);
      co_await h.sealed(e2ee::kRecordKindPacket, packet);
    }
    // A terminal nobody attached.
    const auto stray = term_data(5000, chunk);
    co_await h.sealed(e2ee::kRecordKindPacket, stray);
    const std::string small = ws::base64_encode(std::vector<std::uint8_t>(16, 'y'));
    for (int i = 0; i < 10000; ++i)
      HOSTILE_SEND(h, (wevi_proto::event::LoopbackTunnelData{"tun-" + std::to_string(i), small}), std::nullopt);
  });
  auto c = connect(host);
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return host.script_done.load(); }, 120'000ms));
  // The tunnel data came last: once 16 tunnels hold data, the terminal data is in.
  ASSERT_TRUE(eventually([&] {
    return c->loopback_tunnel_inbox.with([](auto& in) { return in.ids.size(); }).value_or(0) ==
           cl::LoopbackInbox::kMaxTunnels;
  }));
  auto total = c->terminal_output.with([](auto& s) { return s.total_bytes(); });
  ASSERT_TRUE(total.has_value());
  EXPECT_LE(*total, cl::TerminalOutputStore::kTotalBytes);
  EXPECT_GE(*total, cl::TerminalOutputStore::kTotalBytes - 32768);
  // The newest terminals kept their output, the oldest lost it, the unattached one got none.
  EXPECT_EQ(c->terminal_output.with([](auto& s) { return s.take(4095).size(); }).value_or(0), 1u);
  EXPECT_EQ(c->terminal_output.with([](auto& s) { return s.take(0).size(); }).value_or(9), 0u);
  EXPECT_EQ(c->terminal_output.with([](auto& s) { return s.take(5000).size(); }).value_or(9), 0u);
  auto first = c->loopback_tunnel_inbox.with([](auto& in) { return in.take("tun-0"); });
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->size(), 16u);
  EXPECT_TRUE(c->is_connected());
  c->disconnect();
}

// Terminal packets queued faster than the writer takes them leave several to a
// write: each still arrives whole, once and in order.
TEST_F(HostileHostTest, TerminalPacketsQueuedInABurstArriveWholeOnceAndInOrder) {
  constexpr int kRounds = 3000;
  std::mutex m;
  std::vector<std::string> seen;
  HostileHost host([&](HostSide& h) -> asio::awaitable<void> {
    namespace wire = wevi_proto::wire;
    std::size_t expected = kRounds * 2 + (kRounds + 6) / 7;  // a resize every 7th round
    while (expected > 0) {
      const auto packet = co_await h.packet();
      if (!packet) co_return;
      const auto& p = *packet;
      std::string what = "other";
      if (auto d = wire::decode_term_data(p)) {
        what = "in " + std::string(d->data.begin(), d->data.end());
      } else if (auto a = wire::TermAckPacket::decode(p)) {
        what = "ack " + std::to_string(a->offset) + "/" + std::to_string(a->window);
      } else if (auto r = wire::TermResizePacket::decode(p)) {
        what = "resize " + std::to_string(r->cols);
      }
      std::lock_guard lock(m);
      seen.push_back(std::move(what));
      --expected;
    }
  });
  auto c = connect(host);
  ASSERT_TRUE(c);
  std::vector<std::string> sent;
  for (int i = 0; i < kRounds; ++i) {
    const std::string keys = "k" + std::to_string(i);
    ASSERT_TRUE(c->send_terminal_input(2, {reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()}));
    sent.push_back("in " + keys);
    ASSERT_TRUE(c->send_terminal_ack(2, static_cast<std::uint64_t>(i) * 10, 262144));
    sent.push_back("ack " + std::to_string(i * 10) + "/262144");
    if (i % 7 == 0) {
      ASSERT_TRUE(c->send_terminal_resize(2, static_cast<std::uint16_t>(80 + i % 50), 24, 0, 0));
      sent.push_back("resize " + std::to_string(80 + i % 50));
    }
  }
  ASSERT_TRUE(eventually([&] { return host.script_done.load(); }, 60'000ms));
  std::lock_guard lock(m);
  EXPECT_EQ(seen, sent);
  c->disconnect();
}

TEST_F(HostileHostTest, WelcomeWithABlankHostIdIsRefused) {
  for (const char* id : {"", " \t "}) {
    HostileOptions blank;
    blank.host_id = id;
    HostileHost host([](HostSide&) -> asio::awaitable<void> { co_return; }, blank);
    auto c = runtime_.run(cl::connect_with_account(args(host), cl::ConnectContext{}));
    ASSERT_FALSE(c.has_value()) << "host id '" << id << "'";
    EXPECT_EQ(c.error(), cl::text::kNoHostId);
  }
}

// The first reply to the hello has 34 s on the connect's clock.
TEST_F(HostileHostTest, SilentHostAfterTheHelloFailsAt34Seconds) {
  std::atomic<bool> waiting{false};
  HostileOptions silent;
  silent.welcome = false;
  HostileHost host(
      [&](HostSide& h) -> asio::awaitable<void> {
        // The controller answers pings only while it waits for the first
        // reply, and its deadline is set before it reads: after this Pong
        // the 34 s are counting.
        const std::uint8_t probe[] = {7};
        if (co_await h.frame(ws::opcode::ping, probe) && co_await h.pong()) waiting = true;
      },
      silent);
  wevi_zivara::rt::ManualClock clock;
  cl::ConnectContext ctx;
  ctx.clock = &clock;
  auto f = runtime_.start(cl::connect_with_account(args(host), std::move(ctx)));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  clock.advance(cl::kFirstReplyLimit - 1ms);
  // The wait looks at the clock every 100 ms: give it a few looks.
  EXPECT_EQ(f.wait_for(500ms), std::future_status::timeout) << "gave up before 34 s";
  clock.advance(1ms);
  ASSERT_TRUE(ready_within(f));
  auto c = f.get();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), cl::text::kHandshakeTimedOut);
}

// The welcome's profile is applied, but this device keeps its STUN servers.
TEST_F(HostileHostTest, WelcomeProfileIsAppliedButTheStunServersStay) {
  const auto before = wevi_zivara::net_profile::active_network_profile();
  auto offered = before;
  offered.revision = before.revision + 1;
  offered.lan_default_fps = before.lan_default_fps == 30 ? 24 : 30;
  offered.stun_servers = {"stun.hostile.example:3478"};
  HostileOptions with_profile;
  with_profile.network_profile = offered;
  HostileHost host([](HostSide&) -> asio::awaitable<void> { co_return; }, with_profile);
  auto c = connect(host);
  ASSERT_TRUE(c);
  const auto after = wevi_zivara::net_profile::active_network_profile();
  EXPECT_EQ(after.revision, offered.revision);
  EXPECT_EQ(after.lan_default_fps, offered.lan_default_fps);
  EXPECT_EQ(after.stun_servers, before.stun_servers);
  c->disconnect();
  wevi_zivara::net_profile::apply_network_profile(before, true);
}

// This process's socket connected to `port` on loopback (-1: none).
int loopback_socket_to(std::uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// A host that pings and never reads: the controller's Pongs fill the socket
// buffers until a write makes no progress for the limit, which ends the
// session. Meanwhile at most one Pong waits: memory does not grow with the
// pings.
TEST_F(HostileHostTest, PingsWhileNeverReadingEndTheSessionWithOnePongWaitingAtMost) {
  std::atomic<std::uint64_t> pings{0};
  HostileOptions small_buffer;
  small_buffer.receive_buffer = 4096;
  HostileHost host(
      [&](HostSide& h) -> asio::awaitable<void> {
        std::vector<std::uint8_t> payload(125, 'p');
        const auto until = std::chrono::steady_clock::now() + 300s;
        while (std::chrono::steady_clock::now() < until) {
          payload[0] = static_cast<std::uint8_t>(pings.load());
          if (!co_await h.frame(ws::opcode::ping, payload)) co_return;
          ++pings;
        }
      },
      small_buffer);
  cl::ConnectContext ctx;
  ctx.write_no_progress = 2s;
  const std::size_t before = wevi_test::memory_in_use();
  auto c = connect(host, std::move(ctx));
  ASSERT_TRUE(c);
  auto waiting = call(*c, 300);
  std::size_t peak = before;
  const auto began = std::chrono::steady_clock::now();
  // The controller's 4 MiB send buffer would fill one Pong per read of a
  // flood of Pings, minutes under a sanitizer; the rule does not depend on
  // its size, so the test makes it small (the host's is small too).
  const int controller = loopback_socket_to(host.port());
  ASSERT_GE(controller, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(controller, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(eventually(
      [&] {
        peak = std::max(peak, wevi_test::memory_in_use());
        return !c->is_connected();
      },
      60'000ms))
      << pings.load() << " pings sent";
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 2s) << "ended before a write stalled for the limit";
  ASSERT_TRUE(ready_within(waiting));
  EXPECT_EQ(waiting.get().error(), cl::text::kClosedWhileAwaiting);
  // A Pong kept per Ping would hold at least its 125 bytes.
  EXPECT_LT(peak - before, std::max<std::size_t>(8u << 20, pings.load() * 125 / 4)) << "a Pong waited per Ping";
}

// Terminal input goes out on the sender's thread while the writer waits idle;
// what a full socket does not take is left to the writer, and input sent
// meanwhile queues behind it. Once the host reads, every byte has arrived
// once and in order.
TEST_F(HostileHostTest, TerminalInputPastAFullSocketArrivesWholeAndInOrderOnceTheHostReads) {
  constexpr int kPieces = 300;
  std::promise<void> go;
  std::mutex m;
  std::string received;
  std::size_t expected = 0;
  HostileOptions small_buffer;
  small_buffer.receive_buffer = 4096;
  HostileHost host(
      [&, started = go.get_future().share()](HostSide& h) -> asio::awaitable<void> {
        // Nothing is read until the controller has sent it all.
        if (started.wait_for(60s) != std::future_status::ready) co_return;
        for (;;) {
          {
            std::lock_guard lock(m);
            if (received.size() >= expected) co_return;
          }
          const auto packet = co_await h.packet();
          if (!packet) co_return;
          auto d = wevi_proto::wire::decode_term_data(*packet);
          if (!d) continue;
          std::lock_guard lock(m);
          received.append(d->data.begin(), d->data.end());
        }
      },
      small_buffer);
  auto c = connect(host);
  ASSERT_TRUE(c);
  const int controller = loopback_socket_to(host.port());
  ASSERT_GE(controller, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(controller, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string sent;
  for (int i = 0; i < kPieces; ++i) {
    std::string piece = "piece " + std::to_string(i) + ";";
    piece.resize(1000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(c->send_terminal_input(3, {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}));
    sent += piece;
  }
  {
    std::lock_guard lock(m);
    expected = sent.size();
  }
  go.set_value();
  ASSERT_TRUE(eventually([&] { return host.script_done.load(); }, 60'000ms));
  std::lock_guard lock(m);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the input arrived out of order";
  EXPECT_TRUE(c->is_connected());
  c->disconnect();
}

}  // namespace
}  // namespace wevi_test::client
