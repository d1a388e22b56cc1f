// Rate control from acknowledgements, driven by scripted runs on a virtual
// timeline, and a closed loop through a simulated bottleneck.
#include <algorithm>
#include <cmath>
#include <deque>

#include <gtest/gtest.h>

#include "zivara/media/video_qos.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wevi_zivara::server;
using wevi_proto::wire::VideoFrameAck;

QosProfileSource fixed(QosProfile p = {}) {
  return [p] { return p; };
}

class Timeline {
 public:
  MonoTime now() const { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  MonoTime now_ = MonoTime{} + 1000s;
};

VideoFrameAck ack_for(std::uint32_t seq, std::uint8_t flags = 0, std::uint16_t client_ms = 0) {
  VideoFrameAck a;
  a.acked_seq = seq;
  a.flags = flags;
  a.render_delay_ms = client_ms;
  return a;
}

// Sends frame `seq` now and acknowledges it `rtt` later.
void round_trip(VideoQosController& q, Timeline& t, std::uint32_t seq, std::chrono::milliseconds rtt,
                std::uint8_t flags = 0, std::uint16_t client_ms = 0) {
  q.record_frame_enqueued(seq, 10'000, true, t.now());
  t.advance(rtt);
  q.on_ack(ack_for(seq, flags, client_ms), t.now());
}

TEST(RateFactor, QueueDelayLowersItDownToItsFloor) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.apply_quality_preset(3, false, 0, false, 0);  // fixed tier: no scale steps in the way
  q.set_dynamic_fps(false);
  round_trip(q, t, 1, 40ms);
  round_trip(q, t, 2, 40ms);
  EXPECT_DOUBLE_EQ(q.rate_factor, 1.0);
  round_trip(q, t, 3, 100ms);  // qd 60
  EXPECT_DOUBLE_EQ(q.rate_factor, 0.92);
  EXPECT_EQ(q.min_rtt, 40.0);
  round_trip(q, t, 4, 120ms);  // qd 80
  EXPECT_DOUBLE_EQ(q.rate_factor, 0.92 * 0.86);
  for (std::uint32_t s = 5; s < 12; ++s) round_trip(q, t, s, 120ms);
  EXPECT_DOUBLE_EQ(q.rate_factor, 0.72);
  // Calm again: it climbs back in steps of 0.04.
  for (std::uint32_t s = 12; s < 24; ++s) round_trip(q, t, s, 40ms);
  EXPECT_GT(q.rate_factor, 0.72);
}

TEST(FrameRate, ThirdHighLatencyAckCutsTheRate) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.apply_quality_preset(2, false, 0, false, 0);
  q.set_dynamic_fps(true);
  ASSERT_EQ(q.fps_target, 60u);
  // Constant RTT, client time 441 ms: L = 25 + 425 = 450.
  round_trip(q, t, 1, 20ms, 0, 441);
  EXPECT_DOUBLE_EQ(q.latency_ms, 450.0);
  EXPECT_EQ(q.fps_target, 60u);
  round_trip(q, t, 2, 20ms, 0, 441);
  EXPECT_EQ(q.fps_target, 60u);
  round_trip(q, t, 3, 20ms, 0, 441);
  EXPECT_EQ(q.fps_target, 2u);  // floor(8 x 150 / 450)
}

TEST(FrameRate, LowLatencyRaisesEveryThirdAck) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.apply_quality_preset(3, false, 0, false, 0);
  q.set_dynamic_fps(true);
  q.fps_target = 30;
  std::vector<std::uint32_t> targets;
  for (std::uint32_t s = 1; s <= 6; ++s) {
    round_trip(q, t, s, 10ms);
    targets.push_back(q.fps_target);
  }
  EXPECT_EQ(targets, (std::vector<std::uint32_t>{30, 30, 35, 35, 35, 40}));
  EXPECT_TRUE(q.probe_pending);
}

TEST(QualityScale, SevereLatencyHalvesAtOnceThenWaits) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.set_dynamic_fps(false);
  round_trip(q, t, 1, 20ms, 0, 300);  // L = 25 + 284 = 309
  EXPECT_FLOAT_EQ(q.quality_scale, 0.5f);
  round_trip(q, t, 2, 20ms, 0, 300);
  EXPECT_FLOAT_EQ(q.quality_scale, 0.5f);  // the last change is not 3 s old
  t.advance(3s);
  round_trip(q, t, 3, 20ms, 0, 300);
  EXPECT_FLOAT_EQ(q.quality_scale, 0.25f);
  for (std::uint32_t s = 4; s < 20; ++s) {
    t.advance(3s);
    round_trip(q, t, s, 20ms, 0, 300);
  }
  EXPECT_FLOAT_EQ(q.quality_scale, 0.2f);  // the floor for a 1080p stream
}

TEST(Pli, ServedDeferredServedAfterSpacing) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.video_mode = true;
  q.keyframe_requested = false;
  q.on_ack(ack_for(0, 0x01), t.now());
  EXPECT_TRUE(q.keyframe_requested);  // served
  // The session sends the key frame.
  t.advance(10ms);
  q.keyframe_requested = false;
  q.record_frame_enqueued(5, 50'000, true, t.now());
  t.advance(90ms);
  q.on_ack(ack_for(5, 0x01), t.now());
  EXPECT_FALSE(q.keyframe_requested);  // 100 ms after the first: deferred
  EXPECT_TRUE(q.pli_deferred);
  t.advance(50ms);
  q.poll_deferred_pli(t.now());
  EXPECT_FALSE(q.keyframe_requested);
  t.advance(80ms);  // 230 ms after the served one
  q.poll_deferred_pli(t.now());
  EXPECT_TRUE(q.keyframe_requested);
  EXPECT_FALSE(q.pli_deferred);
}

TEST(Pli, DeferredBeforeTheKeyFrameIsDroppedWithIt) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.keyframe_requested = false;
  q.on_ack(ack_for(0, 0x01), t.now());
  t.advance(50ms);
  q.on_ack(ack_for(0, 0x01), t.now());
  EXPECT_TRUE(q.pli_deferred);
  q.keyframe_requested = false;
  q.record_frame_enqueued(9, 40'000, true, t.now());  // the served key frame leaves
  EXPECT_FALSE(q.pli_deferred);
  t.advance(500ms);
  q.poll_deferred_pli(t.now());
  EXPECT_FALSE(q.keyframe_requested);
}

TEST(Fec, LossStrengthensCleanAcksRelax) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.set_dynamic_fps(false);
  std::vector<int> groups;
  for (std::uint32_t s = 1; s <= 3; ++s) {
    round_trip(q, t, s, 10ms, 0x02);
    groups.push_back(q.fec_group);
  }
  EXPECT_EQ(groups, (std::vector<int>{6, 4, 4}));
  std::uint32_t seq = 10;
  for (int i = 0; i < 27; ++i) round_trip(q, t, seq++, 10ms);
  EXPECT_EQ(q.fec_group, 4);
  round_trip(q, t, seq++, 10ms);
  EXPECT_EQ(q.fec_group, 6);  // after 28 clean acks
  for (int i = 0; i < 28; ++i) round_trip(q, t, seq++, 10ms);
  EXPECT_EQ(q.fec_group, 0);
}

TEST(SendGate, BeforeFirstAckAndByInFlight) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.video_mode = true;
  q.keyframe_requested = false;
  for (std::uint32_t s = 1; s <= 3; ++s) q.record_frame_enqueued(s, 1000, true, t.now());
  EXPECT_TRUE(q.can_send(t.now(), false));
  q.record_frame_enqueued(4, 1000, true, t.now());
  EXPECT_FALSE(q.can_send(t.now(), false));
  EXPECT_TRUE(q.can_send(t.now(), true));  // a LAN link always sends
  t.advance(2200ms);
  EXPECT_TRUE(q.can_send(t.now(), false));  // the oldest counts as lost

  // Still frames after acks: 5 in flight at tier 0, 3 at tier 2.
  auto s = VideoQosController::new_for_link(false, fixed());
  s.keyframe_requested = false;
  round_trip(s, t, 100, 5ms);
  for (std::uint32_t i = 1; i <= 5; ++i) s.record_frame_enqueued(200 + i, 1000, true, t.now());
  EXPECT_FALSE(s.can_send(t.now(), false));
  s.in_flight.pop_back();
  EXPECT_TRUE(s.can_send(t.now(), false));
  s.auto_tier = 2;
  EXPECT_FALSE(s.can_send(t.now(), false));

  // Video after acks: bytes in flight against the tier's budget.
  QosProfile p;
  p.wan_max_inflight_kb = 640;  // m = 1536 KiB at tier 0
  auto v = VideoQosController::new_for_link(false, fixed(p));
  v.video_mode = true;
  v.keyframe_requested = false;
  round_trip(v, t, 1, 5ms);
  v.record_frame_enqueued(2, 1000 * 1024, true, t.now());
  v.record_frame_enqueued(3, 600 * 1024, true, t.now());
  EXPECT_FALSE(v.can_send(t.now(), false));
  v.in_flight.back().bytes = 500 * 1024;
  EXPECT_TRUE(v.can_send(t.now(), false));
}

TEST(Backpressure, SlowWriteSwitchesDown) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.set_fps_cap(144);
  ASSERT_EQ(q.fps_target, 144u);
  // 130 ms for 32,500 bytes: 2 Mbit/s, severe.
  q.record_socket_flush(32'500, 130ms, t.now());
  EXPECT_EQ(q.auto_tier, 1);
  EXPECT_FLOAT_EQ(q.quality_scale, 0.72f);
  EXPECT_EQ(q.fps_target, 90u);
  EXPECT_EQ(q.fec_group, 6);
  EXPECT_EQ(q.sticky_tier, 1);
  // A fast write changes nothing; two moderate slow writes act on the second.
  q.record_socket_flush(1'000'000, 10ms, t.now());
  EXPECT_EQ(q.auto_tier, 1);
  q.record_socket_flush(40'000, 60ms, t.now());
  EXPECT_EQ(q.auto_tier, 1);
  q.record_socket_flush(40'000, 60ms, t.now());
  EXPECT_EQ(q.auto_tier, 2);
  // The sticky tier holds the automatic tier up for 2.6 s.
  q.quality_scale = 1.0f;
  q.fps_target = 60;
  q.sync_quality_tier_from_state(t.now());
  EXPECT_EQ(q.auto_tier, 2);
  t.advance(2600ms);
  q.sync_quality_tier_from_state(t.now());
  EXPECT_EQ(q.auto_tier, 0);
}

TEST(Acks, UnknownFramesAndWrappingSequences) {
  Timeline t;
  auto q = VideoQosController::new_for_link(false, fixed());
  q.on_ack(ack_for(12345), t.now());  // nothing in flight: no RTT sample
  EXPECT_EQ(q.last_rtt_ms, 0.0);
  EXPECT_TRUE(q.acks_seen);
  // Sequences across the wrap: acking 1 passes over 0xFFFFFFFF.
  q.record_frame_enqueued(0xFFFFFFFFu, 100, true, t.now());
  q.record_frame_enqueued(1, 100, true, t.now());
  t.advance(30ms);
  q.on_ack(ack_for(1), t.now());
  EXPECT_TRUE(q.in_flight.empty());
  ASSERT_EQ(q.late.size(), 1u);
  EXPECT_EQ(q.late.front().seq, 0xFFFFFFFFu);
  EXPECT_DOUBLE_EQ(q.last_rtt_ms, 30.0);
  // Lists stay bounded whatever the sender does.
  for (std::uint32_t s = 0; s < 1000; ++s) q.record_frame_enqueued(s * 7, 100, true, t.now());
  EXPECT_LE(q.in_flight.size(), 64u);
  EXPECT_LE(q.send_times.size(), 16u);
}

// A session loop against a bottleneck link on virtual time: frames paced at
// the controller's frame rate and sized from its bitrate, serialised at the
// bottleneck, acknowledged one propagation delay after they arrive.
struct Bottleneck {
  double bps;
  MonoTime free_at{};
};

TEST(ClosedLoop, SettlesUnderTheBottleneckAndRecovers) {
  Timeline t;
  QosProfile p;
  p.wan_p2p_auto_bitrate_kbps = 12'000;
  auto q = VideoQosController::new_for_link(false, fixed(p));
  q.video_mode = true;
  Bottleneck link{8'000'000};
  const auto one_way = 20ms;
  struct Pending {
    MonoTime at;
    std::uint32_t seq;
  };
  std::deque<Pending> acks;
  std::uint32_t seq = 0;
  MonoTime next_frame = t.now();
  const auto step = 1ms;

  const auto run = [&](std::chrono::seconds dur, double& sent_bits_last_10s, std::size_t& max_in_flight) {
    const MonoTime end = t.now() + dur;
    sent_bits_last_10s = 0;
    max_in_flight = 0;
    while (t.now() < end) {
      while (!acks.empty() && acks.front().at <= t.now()) {
        q.on_ack(ack_for(acks.front().seq), t.now());
        acks.pop_front();
      }
      q.poll_deferred_pli(t.now());
      if (t.now() >= next_frame) {
        const std::uint32_t fps = q.effective_stream_fps(60, true);
        next_frame = t.now() + std::chrono::microseconds(1'000'000 / fps);
        if (q.can_send(t.now(), false)) {
          const std::uint64_t bytes = q.target_h264_bitrate_bps(false, false, false) / 8 / fps;
          q.keyframe_requested = false;
          q.record_frame_enqueued(++seq, bytes, true, t.now());
          const MonoTime start = std::max(t.now(), link.free_at);
          link.free_at = start + std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 8 / link.bps * 1e9));
          acks.push_back({link.free_at + 2 * one_way, seq});
          if (end - t.now() <= 10s) sent_bits_last_10s += static_cast<double>(bytes) * 8;
          max_in_flight = std::max(max_in_flight, q.in_flight.size());
        }
      }
      t.advance(step);
    }
  };

  double bits = 0;
  std::size_t max_in_flight = 0;
  run(60s, bits, max_in_flight);
  EXPECT_LE(bits / 10.0, 8'000'000 * 1.05) << "rate above the bottleneck";
  EXPECT_GT(bits / 10.0, 1'000'000) << "rate collapsed";
  EXPECT_LE(max_in_flight, 32u);
  const double constrained_target = q.target_h264_bitrate_bps(false, false, false);

  link.bps = 100'000'000;
  run(90s, bits, max_in_flight);
  EXPECT_GT(bits / 10.0, constrained_target) << "did not recover after the bottleneck was lifted";
  EXPECT_LE(max_in_flight, 32u);
}

}  // namespace
