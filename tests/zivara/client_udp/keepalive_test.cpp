// The keep-alive task in real time against a host socket that never
// answers: the opening burst of relay binds and pings, silence, the re-bind
// on the fourth silent tick (6.4 s) with its short burst from the new
// socket, and pings with flag 1 once the path is active.
// Re-binds then follow every 6.4 s (every fourth tick). A re-bind during a
// burst moves the burst to the new socket.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "udp_rig.hpp"
#include "zivara/rt/runtime.hpp"

namespace {

using namespace wevi_test::client_udp;

struct Seen {
  std::chrono::milliseconds at;  // since the task started
  std::uint16_t port;            // the controller's source port
  std::uint8_t type;
  std::uint64_t counter = 0;  // relay binds
  std::uint8_t flag = 0;      // pings
};

TEST(UdpKeepalive, BurstSilenceReBindEvery6_4SecondsAndActivePings) {
  UdpRig rig;
  // The burst's first datagram comes at once: stamped on arrival only if stamps are on by then.
  ASSERT_TRUE(wevi_test::udp::arrival_stamps_on(rig.host)) << "the host socket's datagrams are stamped when read";
  const uf::BindTag tag = uf::derive_relay_udp_bind_mac(false, "sess-1", "token");
  wevi_zivara::rt::Runtime runtime(1);
  auto time =
      std::make_shared<cl::SessionTime>(&wevi_zivara::rt::system_clock(), wevi_zivara::rt::system_clock().now());
  const auto t0 = std::chrono::system_clock::now();
  asio::co_spawn(asio::make_strand(runtime.executor()),
                 cl::udp_keepalive_task(rig.local.client, rig.endpoint, time, rig.client().shutdown_signal(),
                                        rig.endpoint->generation(), cl::UdpKeepaliveOptions{true, tag, false}),
                 asio::detached);
  std::vector<Seen> seen;
  auto collect_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto d = rig.host.recv(200ms);
      if (!d) continue;
      Seen s{std::chrono::duration_cast<std::chrono::milliseconds>(rig.host.last_arrival() - t0), d->second.port(),
             d->first.size() > 2 ? d->first[2] : std::uint8_t{0}};
      if (s.type == uf::kTypeRelayBind) {
        ASSERT_EQ(d->first.size(), 36u);
        EXPECT_TRUE(std::equal(tag.begin(), tag.end(), d->first.begin() + 20)) << "the bind tag";
        s.counter = uf::get_u64(d->first.data() + 12);
      } else {
        auto opened = rig.host_opener->open_datagram_in_place_detailed(uf::kChannelController, d->first);
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->type, uf::kTypePing);
        ASSERT_EQ(opened->plaintext.size(), 9u);
        s.flag = opened->plaintext[8];
      }
      seen.push_back(s);
    }
  };
  auto pings = [&] { return std::count_if(seen.begin(), seen.end(), [](auto& s) { return s.type == 1; }); };
  collect_until([&] { return pings() >= 5; });
  ASSERT_EQ(seen.size(), 10u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].type, i % 2 == 0 ? uf::kTypeRelayBind : uf::kTypePing) << "a bind before every ping, " << i;
    if (i % 2 == 0) {
      EXPECT_EQ(seen[i].counter, i / 2 + 1) << "bind counters count up from 1";
    } else {
      EXPECT_EQ(seen[i].flag, 0) << "the path is not active";
    }
  }
  // The opening burst from one socket, each step waiting 140 and 420 ms.
  EXPECT_LT(seen[5].at, 3000ms);
  // From bind to bind: each pause begins after its ping has gone, so the
  // gap holds both pauses however long a ping took to leave. (Arrivals carry
  // the kernel's receive stamps; a millisecond of rounding.)
  EXPECT_GE(seen[4].at - seen[0].at, 559ms);
  EXPECT_EQ(seen[1].port, seen[5].port);
  // Then silence until the fourth silent tick (the first comes at once)
  // re-binds: a new socket, two more.
  EXPECT_GE(seen[6].at - seen[5].at, 4700ms) << "nothing is sent on silent ticks";
  EXPECT_NE(seen[7].port, seen[1].port);
  EXPECT_EQ(seen[7].port, seen[9].port);
  EXPECT_GE(seen[9].at - seen[7].at, 45ms);

  rig.client().udp_fast_active.store(true);
  seen.clear();
  collect_until([&] { return pings() >= 1; });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].counter, 6u);
  EXPECT_EQ(seen[1].flag, 1) << "pings on active ticks carry flag 1";
  rig.client().disconnect();
}

// A re-bind while the short burst of the one before waits for its second
// step: the replaced socket sends nothing more (the host would follow it
// back to a port about to close), and the new socket gets its own burst.
TEST(UdpKeepalive, AReBindDuringABurstMovesTheBurstToTheNewSocket) {
  UdpRig rig;
  wevi_zivara::rt::Runtime runtime(1);
  auto time =
      std::make_shared<cl::SessionTime>(&wevi_zivara::rt::system_clock(), wevi_zivara::rt::system_clock().now());
  asio::co_spawn(asio::make_strand(runtime.executor()),
                 cl::udp_keepalive_task(rig.local.client, rig.endpoint, time, rig.client().shutdown_signal(),
                                        rig.endpoint->generation(), cl::UdpKeepaliveOptions{}),
                 asio::detached);
  const auto port_now = [&] { return (*rig.endpoint->current())->socket->local_endpoint().port(); };
  // Datagrams by source port until `done` holds (30 s at most).
  std::map<std::uint16_t, int> from;
  const auto collect_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (auto d = rig.host.recv(200ms)) ++from[d->second.port()];
  };
  // The task's thread held once the burst's first step has gone, while its 65 ms pause runs
  // out and the socket is replaced. The hold is taken on that thread, by a handler that posts
  // itself again until the step is in: it is always queued ahead of the pause's end, so the
  // hold comes in time however late this thread runs.
  std::promise<void> release;
  std::atomic<bool> held{false};
  std::function<void()> hold_after_first_step = [&, go = release.get_future().share()] {
    if (auto d = rig.host.recv(0ms)) {
      ++from[d->second.port()];
      held = true;
      go.wait();
      return;
    }
    asio::post(runtime.executor(), hold_after_first_step);
  };
  asio::post(runtime.executor(), hold_after_first_step);
  ASSERT_TRUE(rig.client().rebind_udp_fast_path_with_mode(false));
  const auto first = port_now();
  ASSERT_TRUE(wevi_test::udp::eventually([&] { return held.load(); }));
  ASSERT_EQ(from[first], 1) << "the burst's first step";

  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(rig.client().rebind_udp_fast_path_with_mode(false));
  const auto second = port_now();
  release.set_value();

  collect_until([&] { return from[second] >= 2; });
  EXPECT_EQ(from[second], 2) << "the new socket's burst";
  EXPECT_EQ(from[first], 1) << "the replaced socket sent again";
  rig.client().disconnect();
}

// A re-bind whose wake-up reaches the task just behind one of its ticks:
// the new socket still gets its burst.
TEST(UdpKeepalive, AReBindThatMeetsATickStillGetsItsBurst) {
  UdpRig rig;
  wevi_zivara::rt::Runtime runtime(2);
  auto time =
      std::make_shared<cl::SessionTime>(&wevi_zivara::rt::system_clock(), wevi_zivara::rt::system_clock().now());
  const auto strand = asio::make_strand(runtime.executor());
  asio::co_spawn(strand,
                 cl::udp_keepalive_task(rig.local.client, rig.endpoint, time, rig.client().shutdown_signal(),
                                        rig.endpoint->generation(), cl::UdpKeepaliveOptions{}),
                 asio::detached);
  std::this_thread::sleep_for(200ms);  // its first tick, at once, has gone by
  // The task's strand held past its next tick: the other thread queues the
  // tick's end there, and the re-bind's wake-up behind it.
  std::promise<void> release;
  std::atomic<bool> held{false};
  asio::post(strand, [&, go = release.get_future().share()] {
    held = true;
    go.wait();
  });
  ASSERT_TRUE(wevi_test::udp::eventually([&] { return held.load(); }));
  std::this_thread::sleep_for(cl::kUdpPingPeriod + 300ms);
  ASSERT_TRUE(rig.client().rebind_udp_fast_path_with_mode(false));
  const auto port = (*rig.endpoint->current())->socket->local_endpoint().port();
  release.set_value();

  int from_new = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (from_new < 1 && std::chrono::steady_clock::now() < deadline)
    if (auto d = rig.host.recv(200ms); d && d->second.port() == port) ++from_new;
  EXPECT_EQ(from_new, 1) << "the new socket's burst";
  rig.client().disconnect();
}

}  // namespace

namespace {

// Key-frame requests among what the client queued so far (taken).
std::size_t kicks(wevi_test::client_media::LocalClient& local) {
  std::size_t n = 0;
  for (const auto& a : local.acks()) {
    EXPECT_EQ(a.flags & 2, 2) << "kicks carry flag 2";
    if (a.flags & wevi_proto::wire::kAckRequestKeyframe) ++n;
  }
  return n;
}

TEST(KeyframeKick, FiveRequestsPerSubscriptionWhileNoPictureArrives) {
  wevi_test::client_media::LocalClient local;
  auto subscribe = [&](const char* target) {
    (void)local.client->stream_subscription.with(
        [&](std::optional<cl::StreamSubscription>& s) { s = cl::StreamSubscription{target, 30, {3}}; });
  };
  subscribe("display-0");
  wevi_zivara::rt::Runtime runtime(1);
  const auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(runtime.executor(), cl::keyframe_kick_task(local.client, local.client->shutdown_signal()),
                 asio::detached);
  std::size_t total = 0;
  auto wait_for = [&](std::size_t n) {
    return wevi_test::udp::eventually([&] { return (total += kicks(local)) >= n; });
  };
  ASSERT_TRUE(wait_for(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << "not before the second tick";
  ASSERT_TRUE(wait_for(5));
  // Five ticks more: nothing.
  std::this_thread::sleep_for(5 * cl::kKeyframeKickPeriod);
  total += kicks(local);
  EXPECT_EQ(total, 5u);
  // A new target starts the count again.
  subscribe("display-1");
  ASSERT_TRUE(wait_for(10));
  // An active path asks for nothing.
  local.client->udp_fast_active.store(true);
  subscribe("display-2");
  std::this_thread::sleep_for(5 * cl::kKeyframeKickPeriod);
  total += kicks(local);
  EXPECT_EQ(total, 10u);
  local.client->disconnect();
}

}  // namespace
