// The per-datagram rules of the controller's UDP receive side on a manual
// clock: what opens, what marks the path active, pings, echoes and the
// round-trip time, reassembly resets, loss and key-frame flags, and which
// input may take the UDP control path.
#include <gtest/gtest.h>

#include "proto/wire/video_packet.hpp"
#include "udp_rig.hpp"
#include "zivara/udp_fast/video_fec.hpp"

namespace {

using namespace wevi_test::client_udp;
namespace wire = wevi_proto::wire;

std::size_t count_type(const std::vector<SentDatagram>& sent, std::uint8_t type) {
  return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](auto& d) { return d.type == type; }));
}

std::size_t keyframe_requests(wevi_test::client_media::LocalClient& local) {
  std::size_t n = 0;
  for (const auto& a : local.acks())
    if (a.flags & wire::kAckRequestKeyframe) ++n;
  return n;
}

TEST(UdpHandler, PunchAndUnopenableDatagramsChangeNothing) {
  UdpRig rig;
  rig.client().frame_store->set_long_gap_wait(true);
  const auto start_rx = rig.handler->last_rx();
  rig.local.clock.advance(3s);
  // A punch datagram (type 6, 20 bytes and more) is ignored before opening,
  // even when sealed with the right key.
  rig.feed(uf::kTypeReserved, echo_of(1));
  uf::Bytes punch(20, 0);
  punch[0] = 'W', punch[1] = 'V', punch[2] = uf::kTypeReserved;
  rig.feed_raw(punch);
  // A datagram for the controller's own channel, a forged tag.
  auto own_channel = rig.host_cipher->seal_datagram(uf::kTypeEcho, uf::kChannelController, echo_of(1));
  rig.feed_raw(*own_channel);
  auto forged = rig.sealed(uf::kTypeEcho, echo_of(1));
  forged.back() ^= 1;
  rig.feed_raw(forged);
  EXPECT_FALSE(rig.client().udp_fast_active.load());
  EXPECT_EQ(rig.handler->last_rx(), start_rx);
  EXPECT_TRUE(rig.client().frame_store->long_gap_wait());
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.endpoint->last_valid_rx_ns.load(), INT64_MIN);
}

TEST(UdpHandler, FirstValidDatagramActivatesAndSendsExactlyOnePingWithFlagOne) {
  UdpRig rig;
  rig.client().frame_store->set_long_gap_wait(true);
  rig.local.clock.advance(1234ms);
  rig.feed(uf::kTypeAudio, std::vector<std::uint8_t>{0x13, 1, 2, 3});
  EXPECT_TRUE(rig.client().udp_fast_active.load());
  EXPECT_FALSE(rig.client().frame_store->long_gap_wait());
  EXPECT_EQ(rig.handler->last_rx(), rig.local.clock.now());
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, uf::kTypePing);
  ASSERT_EQ(sent[0].plaintext.size(), 9u);
  EXPECT_EQ(uf::get_u64(sent[0].plaintext.data()), 1234u) << "milliseconds since the session start";
  EXPECT_EQ(sent[0].plaintext[8], 1);
  // Later datagrams send no ping, until the path was marked down.
  rig.feed(uf::kTypeEcho, echo_of(1234));
  rig.feed(uf::kTypeAudio, std::vector<std::uint8_t>{0x13, 4});
  EXPECT_TRUE(rig.sent().empty());
  rig.handler->mark_path_down(rig.client());
  EXPECT_FALSE(rig.client().udp_fast_active.load());
  rig.feed(uf::kTypeEcho, echo_of(1234));
  EXPECT_EQ(count_type(rig.sent(), uf::kTypePing), 1u);
}

TEST(UdpHandler, EchoesSetTheRoundTripTime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds now;  // since the session start
    std::int64_t echoed_ms;
    std::optional<std::uint32_t> rtt;  // none: unchanged
  };
  const Case cases[] = {
      {"old ping capped", 9000ms, 2000, 5000},
      {"same millisecond", 500ms, 500, 1},
      {"ordinary", 800ms, 763, 37},
      {"from the future", 100ms, 150, std::nullopt},
  };
  for (const auto& c : cases) {
    UdpRig rig;
    rig.client().rtt_ms.store(777);
    rig.local.clock.advance(c.now);
    rig.feed(uf::kTypeEcho, echo_of(static_cast<std::uint64_t>(c.echoed_ms)));
    EXPECT_EQ(rig.client().rtt_ms.load(), c.rtt.value_or(777)) << c.name;
  }
  UdpRig rig;
  rig.client().rtt_ms.store(777);
  rig.local.clock.advance(100ms);
  rig.feed(uf::kTypeEcho, std::vector<std::uint8_t>(7, 0));
  EXPECT_EQ(rig.client().rtt_ms.load(), 777u) << "a short echo is ignored";
  EXPECT_TRUE(rig.client().udp_fast_active.load()) << "but it opened";
}

TEST(UdpHandler, AFrameCutIntoFragmentsReachesTheStoreAndPartialFramesAreReported) {
  UdpRig rig;
  // A raw still: 20 x 30 RGBA, seq 7, in three fragments and one parity group.
  uf::Bytes px(20 * 30 * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  const auto packet = raw_still_packet(20, 30, 7, px);
  auto sealed = uf::fragment_and_seal_video_frame_with_fec(*rig.host_cipher, 41, packet, 3);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 4u);  // three fragments, one parity record
  auto feed_index = [&](std::size_t i) { rig.feed_raw(uf::Bytes((*sealed)[i].begin(), (*sealed)[i].end())); };
  feed_index(0);
  EXPECT_TRUE(rig.handler->has_partial_frames());
  EXPECT_EQ(rig.client().frame_store->delivered_seq(), 0u);
  // Fragment 1 is lost; parity rebuilds it.
  feed_index(2);
  EXPECT_EQ(count_type(rig.sent(), uf::kTypePing), 1u);
  feed_index(3);
  EXPECT_FALSE(rig.handler->has_partial_frames());
  const auto f = rig.client().frame_store->latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 7u);
  EXPECT_TRUE(*f->rgba == px);
  EXPECT_EQ(rig.client().video_loss_events.load(), 1u) << "rebuilt by parity";
  // The frame is acknowledged on the UDP control path (the path is active),
  // and the acknowledgement carries the loss flag.
  auto after = rig.sent();
  ASSERT_EQ(count_type(after, uf::kTypeControl), 1u);
  const auto ack = wire::VideoFrameAck::decode(after.back().plaintext);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->acked_seq, 7u);
  EXPECT_EQ(ack->flags & 4, 4);
  EXPECT_EQ(rig.client().pending_ack_flags.load() & 4, 0) << "taken by the acknowledgement";
  EXPECT_TRUE(rig.local.sent().empty()) << "nothing went to the session queue";
}

TEST(UdpHandler, TheNackTimerAsksForMissingTails) {
  UdpRig rig;
  rig.feed(uf::kTypeVideoData, fragment(5, 0, 3, 1120));
  (void)rig.sent();
  rig.local.clock.advance(30ms);
  rig.handler->nack_tick(rig.client(), rig.local.clock.now(), rig.socket());
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto nack = uf::decode_video_nack_payload(sent[0].plaintext);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->indices, (std::vector<std::uint16_t>{1, 2}));
}

TEST(UdpHandler, AStoreResetEmptiesTheReassemblerBeforeTheNextFragment) {
  UdpRig rig;
  rig.feed(uf::kTypeVideoData, fragment(300, 0, 2, 1120, 1));
  EXPECT_TRUE(rig.handler->has_partial_frames());
  rig.client().frame_store->prepare_for_resubscribe(false);
  // The second half of frame 300 no longer completes it: the first half is gone.
  rig.feed(uf::kTypeVideoData, fragment(300, 1, 2, 100, 2));
  EXPECT_TRUE(rig.handler->has_partial_frames());
  EXPECT_FALSE(rig.client().frame_store->latest());
}

TEST(UdpHandler, KeyFrameRequestsAtMostEvery180Ms) {
  struct Case {
    std::chrono::milliseconds apart;
    std::size_t requests;
  };
  for (const Case c : {Case{100ms, 1}, Case{200ms, 2}}) {
    UdpRig rig;
    // A record whose fragment count differs from its frame's drops the frame.
    auto drop_frame = [&](std::uint32_t id) {
      rig.feed(uf::kTypeVideoData, fragment(id, 0, 3, 1120));
      rig.feed(uf::kTypeVideoData, fragment(id, 1, 4, 1120));
    };
    drop_frame(10);
    EXPECT_EQ(rig.client().pending_ack_flags.load() & 2, 2);
    rig.local.clock.advance(c.apart);
    drop_frame(11);
    EXPECT_EQ(keyframe_requests(rig.local), c.requests) << c.apart.count() << " ms apart";
  }
}

TEST(UdpHandler, MarkingThePathDownFollowsTheLaneMode) {
  for (bool lanes : {false, true}) {
    UdpRig rig(lanes);
    rig.feed(uf::kTypeEcho, echo_of(0));
    rig.client().frame_store->set_reassembling_seq(9);
    rig.handler->mark_path_down(rig.client());
    EXPECT_FALSE(rig.client().udp_fast_active.load());
    EXPECT_EQ(rig.client().frame_store->long_gap_wait(), lanes);
  }
}

TEST(UdpRebind, ReBindsReplaceTheSocketAndLeaveNoDescriptorBehind) {
  UdpRig rig;
  auto generation = rig.endpoint->generation();
  // The first re-bind may open what the process keeps (the preflight's).
  ASSERT_TRUE(rig.client().rebind_udp_fast_path_with_mode(false));
  const auto first_port = (*rig.endpoint->current())->socket->local_endpoint().port();
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rig.client().rebind_udp_fast_path_with_mode(i % 2 == 0)) << i;
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(generation.borrow(), 51u);
  EXPECT_NE((*rig.endpoint->current())->socket->local_endpoint().port(), first_port);
  // The new socket still reaches the host.
  rig.feed(uf::kTypeEcho, echo_of(0));
  EXPECT_EQ(count_type(rig.sent(), uf::kTypePing), 1u);
}

TEST(UdpRebind, OnTheReliableStreamOnlyTheGenerationMoves) {
  cl::ClientIdentity id;
  id.endpoint_url = "  udp://10.1.2.3:4000";
  UdpRig rig(false, id);
  auto generation = rig.endpoint->generation();
  const auto first = rig.endpoint->current();
  const std::size_t before = open_descriptors();
  EXPECT_TRUE(rig.client().rebind_udp_fast_path_with_mode(true));
  EXPECT_EQ(generation.borrow(), 1u);
  EXPECT_EQ(rig.endpoint->current()->get(), first->get());
  EXPECT_EQ(open_descriptors(), before);
}

TEST(UdpRebind, NoReBindWithoutFastPathOrAfterTheSession) {
  UdpRig rig;
  wevi_test::client_media::LocalClient plain;
  EXPECT_FALSE(plain.client->rebind_udp_fast_path_with_mode(false));
  rig.client().disconnect();
  EXPECT_FALSE(rig.client().rebind_udp_fast_path_with_mode(false));
  EXPECT_FALSE(rig.client().udp_fast_active.load());
}

TEST(UdpInput, InputTakesUdpOnlyWhileTheHostWasHeardWithin1000MsAndTheSessionHasDeliveredItsInput) {
  UdpRig rig;
  auto& c = rig.client();
  const wire::WrpInputPacket click = wire::WrpInputPacket::Pointer{true, 0, 0, 1};
  // The writer's part: it writes what was queued, then a Ping, which the
  // host's Pong answers.
  auto written_then_ping = [&](std::size_t n) {
    c.input_fence->written(n);
    c.input_fence->ping_written();
  };
  // Not active yet: the session queue.
  ASSERT_TRUE(c.send_input_now(click).has_value());
  EXPECT_EQ(rig.local.sent().size(), 1u);
  written_then_ping(1);
  c.input_fence->pong_received();
  rig.feed(uf::kTypeEcho, echo_of(0));
  (void)rig.sent();
  ASSERT_TRUE(c.send_input_now(click).has_value());
  EXPECT_EQ(count_type(rig.sent(), uf::kTypeControl), 1u);
  EXPECT_TRUE(rig.local.sent().empty());
  // While Ctrl is down, every input follows it on the session.
  ASSERT_TRUE(c.send_hid_key_with_locks(224, true, 0x01, 0).has_value());
  ASSERT_TRUE(c.send_input_now(click).has_value());
  EXPECT_EQ(rig.local.sent().size(), 2u);
  EXPECT_TRUE(rig.sent().empty());
  ASSERT_TRUE(c.send_hid_key_with_locks(224, false, 0, 0).has_value());
  // Released, but the key-up may still be on its way: the click follows it
  // on the session until a Pong answers a Ping written after both.
  ASSERT_TRUE(c.send_input_now(click).has_value());
  EXPECT_EQ(rig.local.sent().size(), 2u);
  EXPECT_TRUE(rig.sent().empty());
  written_then_ping(4);
  ASSERT_TRUE(c.send_input_now(click).has_value());
  EXPECT_EQ(rig.local.sent().size(), 1u) << "no Pong yet";
  c.input_fence->pong_received();
  ASSERT_TRUE(c.send_input_now(click).has_value());
  EXPECT_EQ(rig.local.sent().size(), 1u) << "the Pong answers a Ping written before the last click";
  written_then_ping(2);
  c.input_fence->pong_received();
  // 999 ms after the last datagram: UDP; at 1,000 ms the session.
  rig.local.clock.advance(999ms);
  ASSERT_TRUE(c.send_input_now(click).has_value());
  EXPECT_EQ(count_type(rig.sent(), uf::kTypeControl), 1u);
  rig.local.clock.advance(1ms);
  (void)rig.local.sent();
  ASSERT_TRUE(c.send_input_now(click).has_value());
  EXPECT_EQ(rig.local.sent().size(), 1u);
  EXPECT_TRUE(rig.sent().empty());
  // Acknowledgements keep the UDP path while it is active.
  ASSERT_TRUE(c.send_video_ack(wire::VideoFrameAck{}).has_value());
  EXPECT_EQ(count_type(rig.sent(), uf::kTypeControl), 1u);
  // A down path takes nothing.
  rig.handler->mark_path_down(c);
  EXPECT_FALSE(c.try_send_udp_ctrl_now(std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
