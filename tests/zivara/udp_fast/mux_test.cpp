// The host multiplexer on loopback addresses, against a controller socket
// that speaks the datagram format with our cipher and reassembler.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "zivara/rt/clock.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"
#include "zivara/udp_fast/reassembler.hpp"

using namespace wevi_test::udp;
using wevi_zivara::rt::ManualClock;

namespace {

// Each test runs a real multiplexer on this machine and plays the controller with a plain socket
// and a cipher made from the same key. A test seals a datagram, sends it to `host` and opens what
// comes back, or looks at the session's slot and control receiver. Handling is asynchronous, so
// that something was ignored is often proved by a ping sent after it, whose echo must be the first
// answer. Age limits are crossed by advancing a manual clock. A failed bind leaves the session
// members empty, so a test checks `mux` before it uses them.
struct Session {
  wevi_zivara::rt::Runtime rt{2};
  // The default environment holds the addresses of `clock` and `slot`. Both stand before `mux`
  // because members are destroyed in reverse order, so this reference to the multiplexer goes
  // first.
  ManualClock clock;
  uf::ActiveMuxSlot slot;
  std::shared_ptr<uf::HostUdpMux> mux;
  std::optional<uf::HostUdpSessionHandle> handle;
  std::optional<uf::ControlReceiver> control;
  std::shared_ptr<uf::WrpUdpCipher> ctl;  // the controller's cipher
  udp::endpoint host;

  // An environment without a profile is replaced by the quiet one on this object's clock and slot.
  // A test that passes its own keeps its own clock, and advancing `clock` here then does not move
  // the multiplexer's time.
  explicit Session(const asio::ip::address& at = asio::ip::make_address("127.0.0.1"), uf::MuxEnv env = {}) {
    if (!env.profile) env = quiet_env(&clock, &slot);
    mux = uf::HostUdpMux::bind_matching_with_streams(rt.executor(), at, 0, env);
    if (!mux) return;
    auto reg = mux->register_session(key_of(3));
    handle.emplace(std::move(reg->first));
    control.emplace(std::move(reg->second));
    // The key must equal the registered one: it decides both whether datagrams open and which
    // session they belong to.
    ctl = *uf::WrpUdpCipher::create(key_of(3));
    host = udp::endpoint(at.is_unspecified() ? asio::ip::make_address("127.0.0.1") : at, mux->local_port());
  }
  ~Session() {
    // The handle goes while the multiplexer still runs, so unregistering comes before the stop. A
    // test may already have reset either one.
    handle.reset();
    if (mux) mux->stop();
  }
  // The counter is taken when a datagram is sealed, not when it is sent. Tests build late
  // datagrams by sealing one, sending newer ones, and sending the first afterwards.
  uf::Bytes seal(std::uint8_t type, std::span<const std::uint8_t> p) {
    return *ctl->seal_datagram(type, uf::kChannelController, p);
  }
  // The next datagram from the host that opens, with its type.
  std::optional<uf::OpenedDatagram> next_opened(TestSocket& s, uf::Bytes& keep,
                                                std::chrono::milliseconds within = 30s) {
    auto r = s.recv(within);
    if (!r) return std::nullopt;
    // Opening works in place, so the result's plaintext lies in `keep` and lasts until the next
    // call overwrites it. An empty result can mean a timeout or a datagram that did not open.
    keep = std::move(r->first);
    return ctl->open_datagram_in_place_detailed(uf::kChannelHost, keep);
  }
  // A ping whose echo proves that everything sent before it was handled.
  void barrier(TestSocket& s, std::uint64_t mark) { s.send(seal(uf::kTypePing, ping_payload(mark, 1)), host); }
};

}  // namespace

TEST(HostUdpMux, PingGetsEchoOnLoopbackV4AndV6) {
  for (const char* at : {"127.0.0.1", "::1"}) {
    Session t(asio::ip::make_address(at));
    ASSERT_TRUE(t.mux) << at;
    TestSocket c({asio::ip::make_address(at), 0});
    // 36 bytes: an empty ping.
    c.send(t.seal(uf::kTypePing, {}), t.host);
    uf::Bytes keep;
    // Received directly, because `next_opened` hides the two things checked here: the sealed size
    // and the source address.
    auto r = c.recv();
    ASSERT_TRUE(r) << at;
    EXPECT_EQ(r->first.size(), 36u);
    EXPECT_EQ(r->second, t.host);
    auto o = t.ctl->open_datagram_in_place_detailed(uf::kChannelHost, r->first);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->type, uf::kTypeEcho);
    // A 9-byte ping comes back unchanged.
    auto p = ping_payload(123456, 1);
    c.send(t.seal(uf::kTypePing, p), t.host);
    auto e = t.next_opened(c, keep);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::vector<std::uint8_t>(e->plaintext.begin(), e->plaintext.end()), p);
    EXPECT_TRUE(t.handle->is_active());
  }
}

TEST(HostUdpMux, WildcardBindOpensBothFamiliesAndBecomesActive) {
  Session any(asio::ip::make_address("0.0.0.0"));
  ASSERT_TRUE(any.mux);
  EXPECT_TRUE(any.mux->has_v6_socket());
  EXPECT_EQ(any.slot.get(), any.mux);
  TestSocket c6({asio::ip::make_address("::1"), 0});
  // `host` holds the IPv4 address, so the IPv6 target is put together by hand from ::1 and the
  // shared port number.
  c6.send(any.seal(uf::kTypePing, {}), udp::endpoint(asio::ip::make_address("::1"), any.mux->local_port()));
  uf::Bytes keep;
  auto e = any.next_opened(c6, keep);
  ASSERT_TRUE(e) << "the IPv6 socket answers on the same port";
  EXPECT_EQ(e->type, uf::kTypeEcho);

  Session lo;
  ASSERT_TRUE(lo.mux);
  EXPECT_FALSE(lo.mux->has_v6_socket());
  EXPECT_EQ(lo.slot.get(), nullptr) << "a loopback bind is not the active multiplexer";
}

TEST(HostUdpMux, BusyPortFallsBackToAFreeOne) {
  Session a;
  ASSERT_TRUE(a.mux);
  uf::ActiveMuxSlot slot;
  // Asks for the very port `a` holds. The second multiplexer borrows a's runtime and clock but
  // gets a slot of its own, and is stopped by hand because no Session owns it.
  auto b = uf::HostUdpMux::bind_matching_with_streams(a.rt.executor(), asio::ip::make_address("127.0.0.1"),
                                                      a.mux->local_port(), quiet_env(&a.clock, &slot));
  ASSERT_TRUE(b);
  EXPECT_NE(b->local_port(), a.mux->local_port());
  b->stop();
}

TEST(HostUdpMux, ControlPacketsReachTheChannelUpTo256) {
  Session t;
  ASSERT_TRUE(t.mux);
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  const std::vector<std::uint8_t> packet{0x11, 1, 2, 3};
  c.send(t.seal(uf::kTypeControl, packet), t.host);
  std::optional<uf::Bytes> got;
  // A successful `try_receive` takes the packet out of the queue, so the predicate has to store
  // it; a second call would find nothing.
  ASSERT_TRUE(eventually([&] { return (got = t.control->try_receive()).has_value(); }));
  EXPECT_EQ(*got, packet);
  EXPECT_TRUE(t.handle->slot()->confirmed.load()) << "a control packet confirms";

  // The queue is empty at this point. Of packets 0 to 299 the first 256 stay and 256 to 299 are
  // dropped, so the one-byte numbers read back do not wrap. Had the oldest been dropped instead,
  // the first byte read would be 44.
  for (int i = 0; i < 300; ++i) c.send(t.seal(uf::kTypeControl, std::vector<std::uint8_t>{std::uint8_t(i)}), t.host);
  t.barrier(c, 1);
  uf::Bytes keep;
  // The echo shows that all 300 were handled before reading starts; draining earlier would make
  // room for packets that should be dropped.
  ASSERT_TRUE(t.next_opened(c, keep));
  int n = 0;
  while (auto p = t.control->try_receive()) {
    EXPECT_EQ((*p)[0], std::uint8_t(n)) << "in order";
    ++n;
  }
  EXPECT_EQ(n, 256) << "more than 256 waiting are dropped";
}

TEST(HostUdpMux, DropsWhatDoesNotOpenOrIsNotOurs) {
  Session t;
  ASSERT_TRUE(t.mux);
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  auto other = *uf::WrpUdpCipher::create(key_of(9));
  std::vector<uf::Bytes> bad = {
      *other->seal_datagram(uf::kTypePing, uf::kChannelController, {}),  // unregistered id
      *t.ctl->seal_datagram(uf::kTypePing, uf::kChannelHost, {}),        // channel 1
      *t.ctl->seal_datagram(uf::kTypeReserved, uf::kChannelController, {}),
      uf::Bytes{'W', 'V', 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},  // 15 bytes
  };
  // A STUN success answer nobody asked for.
  uf::Bytes stun(20, 0);
  // Header of a STUN message with type 0x0101 and length 0, followed by the protocol's fixed magic
  // cookie in bytes 4 to 7. The transaction id stays zero.
  stun[0] = 1;
  stun[1] = 1;
  stun[4] = 0x21;
  stun[5] = 0x12;
  stun[6] = 0xA4;
  stun[7] = 0x42;
  bad.push_back(stun);
  for (auto& d : bad) c.send(d, t.host);
  t.barrier(c, 77);
  uf::Bytes keep;
  auto e = t.next_opened(c, keep);
  ASSERT_TRUE(e);
  // An echo to any of the datagrams above would have arrived first, and then either failed to open
  // or carried a mark other than 77.
  EXPECT_EQ(uf::get_u64(e->plaintext.data()), 77u) << "the first answer is the barrier's";
}

TEST(HostUdpMux, StreamSegmentsGoToTheAcceptor) {
  wevi_zivara::rt::ManualClock clock;
  uf::ActiveMuxSlot slot;
  auto env = quiet_env(&clock, &slot);
  // The callback refers to these counters, so they are declared before the Session, whose
  // destructor stops the multiplexer while they still exist.
  std::atomic<int> seen{0};
  std::atomic<std::size_t> seen_len{0};
  env.stream_datagram = [&](uf::ByteView d, const udp::endpoint&, const std::shared_ptr<udp::socket>&) {
    // The length is stored before the count rises, so whoever sees the new count also sees the
    // matching length.
    seen_len = d.size();
    ++seen;
  };
  Session t(asio::ip::make_address("127.0.0.1"), env);
  ASSERT_TRUE(t.mux);
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  uf::Bytes seg(17, 0);
  seg[0] = 'W';
  seg[1] = 'V';
  seg[2] = 16;
  c.send(seg, t.host);
  // The same 17 bytes with 4 in byte 2 must not reach the callback. The count of 1 after the
  // barrier covers both sends.
  seg[2] = 4;
  c.send(seg, t.host);
  t.barrier(c, 1);
  uf::Bytes keep;
  ASSERT_TRUE(t.next_opened(c, keep));
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(seen_len.load(), 17u);
}

TEST(HostUdpMux, PeerFollowsFreshDatagramsNotReplays) {
  Session t;
  ASSERT_TRUE(t.mux);
  TestSocket a({asio::ip::make_address("127.0.0.1"), 0});
  TestSocket b({asio::ip::make_address("127.0.0.1"), 0});
  auto old = t.seal(uf::kTypePing, ping_payload(1, 1));
  // The same sealed bytes, and so the same counter, to be sent again once the peer has moved to
  // `b`.
  auto old_copy = old;
  a.send(old, t.host);
  uf::Bytes keep;
  ASSERT_TRUE(t.next_opened(a, keep));
  EXPECT_EQ(t.handle->slot()->peer_now(), a.local());
  b.send(t.seal(uf::kTypePing, ping_payload(2, 1)), t.host);
  ASSERT_TRUE(t.next_opened(b, keep));
  EXPECT_EQ(t.handle->slot()->peer_now(), b.local()) << "a fresh datagram from a new port moves the peer";
  a.send(old_copy, t.host);  // replay from the old address
  t.barrier(b, 3);
  ASSERT_TRUE(t.next_opened(b, keep));
  EXPECT_EQ(t.handle->slot()->peer_now(), b.local()) << "a replay does not";
  EXPECT_FALSE(a.recv(100ms)) << "and gets no echo";

  // A late (older counter, unseen) datagram from the current peer renews last receive.
  auto late = t.seal(uf::kTypeControl, std::vector<std::uint8_t>{1});
  // This ping is sealed after `late`, so the host has already seen a higher counter when `late`
  // arrives.
  t.barrier(b, 4);
  ASSERT_TRUE(t.next_opened(b, keep));
  t.clock.advance(3s);
  b.send(late, t.host);
  ASSERT_TRUE(eventually([&] { return t.control->try_receive().has_value(); }));
  // Without renewal the silence would be the 3 s just advanced. The manual clock has not moved
  // since `late` was sent, so a renewed one measures 0.
  auto s = t.handle->slot()->silence(t.clock.now());
  ASSERT_TRUE(s);
  EXPECT_LT(*s, 1s);
}

TEST(HostUdpMux, ActiveWindowAndConfirmation) {
  Session t;
  ASSERT_TRUE(t.mux);
  EXPECT_FALSE(t.handle->is_active()) << "nothing yet";
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  // Sets the peer without any datagram, which also starts the 5 s window at the clock's present
  // time.
  t.handle->preconfirm_peer(c.local());
  EXPECT_TRUE(t.handle->is_active());
  t.clock.advance(4999ms);
  EXPECT_TRUE(t.handle->is_active());
  // 4999 ms plus 1 ms is exactly 5 s, and the limit itself already counts as inactive.
  t.clock.advance(1ms);
  EXPECT_FALSE(t.handle->is_active()) << "5 s without a datagram";

  uf::Bytes keep;
  // An ASSERT inside a lambda leaves just the lambda, so after a missing echo the test goes on to
  // its next checks.
  auto ping = [&](std::uint8_t flag) {
    c.send(t.seal(uf::kTypePing, ping_payload(0, flag)), t.host);
    ASSERT_TRUE(t.next_opened(c, keep));
  };
  ping(1);
  EXPECT_TRUE(t.handle->is_active());
  ping(0);  // right after other datagrams
  EXPECT_TRUE(t.handle->slot()->confirmed.load());
  // 3 s is inside the 5 s window, so the inactivity checked next comes from the withdrawn
  // confirmation and not from the window running out.
  t.clock.advance(3s);
  ping(0);  // after 3 s of silence
  EXPECT_FALSE(t.handle->slot()->confirmed.load());
  EXPECT_FALSE(t.handle->is_active());
  const std::uint16_t idx[] = {0};
  // No frame 1 was sent in this test; the NACK confirms the path whether or not there is anything
  // to retransmit.
  c.send(*uf::seal_client_video_nack(*t.ctl, 1, idx), t.host);
  ASSERT_TRUE(eventually([&] { return t.handle->slot()->confirmed.load(); })) << "a NACK confirms again";
}

TEST(HostUdpMux, UnregisteredWhenTheHandleGoes) {
  Session t;
  ASSERT_TRUE(t.mux);
  EXPECT_EQ(t.mux->session_count(), 1u);
  t.handle.reset();
  EXPECT_EQ(t.mux->session_count(), 0u);
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  c.send(t.seal(uf::kTypePing, {}), t.host);
  EXPECT_FALSE(c.recv(200ms)) << "no session, no echo";
}

TEST(HostUdpMux, InactiveSessionSendsNoVideo) {
  Session t;
  ASSERT_TRUE(t.mux);
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  uf::Bytes frame(5000, 1);
  auto sent = asio::co_spawn(t.rt.executor(),
                             t.handle->try_send_video_frame_with_fec(1, std::make_shared<const uf::Bytes>(frame), 4),
                             asio::use_future);
  // `get` waits for the coroutine to end, so the receive below has to allow for delivery alone and
  // not for sending.
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(c.recv(100ms));
}

TEST(HostUdpMux, FrameBeyondTheFragmentLimitIsLeftToTheWebSocketAndNotKept) {
  Session t;
  ASSERT_TRUE(t.mux);
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  t.handle->preconfirm_peer(c.local());
  // A raw picture: far more fragments than a frame may have.
  uf::Bytes frame(uf::kMaxFragments * 1200 + 1, 7);
  ASSERT_GT(uf::fragment_count_of(frame.size()), uf::kMaxFragments);
  auto sent = asio::co_spawn(t.rt.executor(),
                             t.handle->try_send_video_frame_with_fec(9, std::make_shared<const uf::Bytes>(frame), 4),
                             asio::use_future);
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(c.recv(100ms));
  std::array<std::uint8_t, 8 + 1120> out{};
  // An empty result from `with` is read as kept, so failing to look into the cache fails the test
  // instead of passing it.
  const bool kept =
      t.handle->slot()
          ->rtx
          .with([&](uf::UdpRtxSentCache& cache) { return cache.fetch_for_rtx(9, 0, t.clock.now(), out).has_value(); })
          .value_or(true);
  EXPECT_FALSE(kept) << "a frame that did not go by this path is not kept for retransmission";
}

TEST(HostUdpMux, VideoFrameRebuiltAndNacksServedWithinTheAge) {
  Session t;
  ASSERT_TRUE(t.mux);
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  t.handle->preconfirm_peer(c.local());
  std::mt19937 rng(5);
  // 204800 bytes at 1120 each make 183 fragments: 182 full ones and a last one, index 182, with
  // 960 bytes.
  uf::Bytes frame(200 * 1024);
  for (auto& b : frame) b = std::uint8_t(rng());
  auto sent = asio::co_spawn(t.rt.executor(),
                             t.handle->try_send_video_frame_with_fec(42, std::make_shared<const uf::Bytes>(frame), 4),
                             asio::use_future);
  ASSERT_TRUE(sent.get());

  uf::UdpVideoReassembler r;
  std::optional<uf::Bytes> done;
  uf::Bytes keep;
  std::size_t datagrams = 0;
  while (!done) {
    auto o = t.next_opened(c, keep, 5s);
    ASSERT_TRUE(o);
    ++datagrams;
    auto res = r.push_datagram(o->type, o->plaintext, wevi_zivara::rt::MonoTime{});
    if (res.frame) done = std::move(res.frame);
  }
  EXPECT_EQ(*done, frame);
  // The frame completes on the 183rd datagram, so the data fragments came before the parity, and
  // none of them had to be rebuilt from it.
  EXPECT_EQ(datagrams, 183u) << "all data fragments";  // 183 fragments
  // Whatever parity is still waiting must be read off here, or it would be mistaken for the
  // retransmissions expected next.
  while (c.recv(50ms)) {
  }  // the parity records

  // One full fragment from the middle and the short last one. The host answers in the order of
  // this list.
  const std::uint16_t want[] = {7, 182};
  c.send(*uf::seal_client_video_nack(*t.ctl, 42, want), t.host);
  for (std::uint16_t idx : want) {
    auto o = t.next_opened(c, keep);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->type, uf::kTypeVideoRtx);
    EXPECT_EQ(uf::get_u16(o->plaintext.data() + 4), idx);
    // Index 7 starts at byte 7840 and index 182 at 203840. The 8 bytes skipped in the plaintext
    // are the fragment's header.
    const std::size_t off = idx * 1120u;
    EXPECT_TRUE(std::equal(o->plaintext.begin() + 8, o->plaintext.end(), frame.begin() + off));
  }
  // The manual clock stood still from the send to the first NACK, so the frame's age goes from 0
  // to exactly 700 ms.
  t.clock.advance(700ms);
  c.send(*uf::seal_client_video_nack(*t.ctl, 42, want), t.host);
  t.barrier(c, 9);
  auto first = t.next_opened(c, keep);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, uf::kTypeEcho) << "a NACK for a frame sent 700 ms ago is not served";
}

TEST(HostUdpMux, StopEndsLoopsAndClosesTheSocket) {
  Session t;
  ASSERT_TRUE(t.mux);
  // Watches the object without keeping it alive, so it expires once the test's references and
  // those of the running loops are all gone.
  std::weak_ptr<uf::HostUdpMux> weak = t.mux;
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  t.handle->preconfirm_peer(c.local());
  t.mux->stop();
  auto sent = asio::co_spawn(t.rt.executor(), t.mux->send_datagram(uf::Bytes(40, 0), c.local()), asio::use_future);
  EXPECT_FALSE(sent.get()) << "sending after stop fails";
  t.handle.reset();
  t.control.reset();
  t.mux.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "the loops let go";
  // The port is free again.
  TestSocket again({asio::ip::make_address("127.0.0.1"), t.host.port()});
  // Getting this far is most of the proof: the TestSocket constructor throws if the port is still
  // taken.
  EXPECT_EQ(again.local().port(), t.host.port());
}

TEST(HostUdpMux, AnOldHandleDoesNotUnregisterItsSuccessor) {
  Session t;
  ASSERT_TRUE(t.mux);
  // A second session under the same connection id (a relay session's next key).
  auto next = t.mux->register_session(key_of(3));
  ASSERT_TRUE(next);
  // Both registrations share one id. A handle that removed whatever is stored under its id would
  // take the successor with it and leave a count of 0.
  t.handle.reset();
  EXPECT_EQ(t.mux->session_count(), 1u) << "the successor stays registered";
  TestSocket c({asio::ip::make_address("127.0.0.1"), 0});
  c.send(t.seal(uf::kTypePing, {}), t.host);
  uf::Bytes keep;
  EXPECT_TRUE(t.next_opened(c, keep)) << "and answers";
}

// A run of datagrams arrives as those datagrams, in order, whether the kernel cuts it or the
// multiplexer sends them one by one: every one of the segment's size, the last one shorter.
TEST(HostUdpMux, ARunOfDatagramsArrivesAsItsDatagramsInOrder) {
  for (const char* at : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(at);
    Session t(asio::ip::make_address(at));
    ASSERT_TRUE(t.mux);
    TestSocket c({asio::ip::make_address(at), 0});
    // Sixteen full segments; three full and a 100-byte rest; a single datagram of exactly one
    // segment; and a rest of one byte.
    const struct {
      std::size_t segment, bytes;
    } runs[] = {{1164, 16 * 1164}, {1164, 3 * 1164 + 100}, {1168, 1168}, {300, 301}};
    for (const auto& run : runs) {
      SCOPED_TRACE(run.bytes);
      uf::Bytes bytes(run.bytes);
      // Adding the segment's number and stepping by 7 makes segments differ, so swapped ones are
      // noticed. With a segment of 300, the first datagram starts with 0 and the second with (2100
      // + 1) mod 256 = 53.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / run.segment);
      auto sent =
          asio::co_spawn(t.rt.executor(), t.mux->send_datagram_run(bytes, run.segment, c.local()), asio::use_future);
      const auto n = sent.get();
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, run.bytes);
      for (std::size_t from = 0; from < run.bytes; from += run.segment) {
        auto got = c.recv(10s);
        ASSERT_TRUE(got) << "datagram at " << from;
        // For 301 bytes in segments of 300 this gives 300, then 1.
        const std::size_t len = std::min(run.segment, run.bytes - from);
        EXPECT_EQ(got->first, uf::Bytes(bytes.begin() + from, bytes.begin() + from + len)) << "datagram at " << from;
      }
      EXPECT_FALSE(c.recv(50ms)) << "nothing more";
    }
  }
}
