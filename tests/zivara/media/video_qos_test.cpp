// Quality settings: the published tables and examples, and the answers the
// session loop reads.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zivara/media/video_qos.hpp"

namespace {

using namespace wevi_zivara::server;

QosProfileSource fixed_profile(QosProfile p) {
  return [p] { return p; };
}

TEST(QpBounds, TableAndNonFinite) {
  struct Case {
    float scale;
    std::uint8_t lo, hi;
  };
  const Case cases[] = {{1.0f, 15, 37}, {2.0f, 0, 30},   {1.2f, 11, 36}, {0.85f, 17, 39},
                        {0.5f, 22, 41}, {0.35f, 24, 43}, {5.0f, 0, 30},  {-1.0f, 29, 45}};
  using Qp = std::pair<std::uint8_t, std::uint8_t>;
  for (const Case& c : cases) EXPECT_EQ(calc_h264_qp_bounds(c.scale), Qp(c.lo, c.hi)) << c.scale;
  EXPECT_EQ(calc_h264_qp_bounds(std::numeric_limits<float>::quiet_NaN()), Qp(15, 37));
  EXPECT_EQ(calc_h264_qp_bounds(std::numeric_limits<float>::infinity()), Qp(15, 37));

  auto c = VideoQosController::new_for_link(false, fixed_profile({}));
  const std::pair<std::uint8_t, std::uint8_t> by_tier[7] = {{15, 37}, {10, 22}, {0, 30}, {11, 36},
                                                            {17, 39}, {22, 41}, {24, 43}};
  for (std::uint8_t t = 0; t <= 6; ++t) {
    c.apply_quality_preset(t, false, 0, false, 0);
    EXPECT_EQ(c.h264_qp_bounds(), by_tier[t]) << int(t);
  }
}

TEST(Controller, StartStateByLink) {
  const auto relayed = VideoQosController::new_for_link(true, fixed_profile({}));
  EXPECT_EQ(relayed.fps_target, 30u);
  EXPECT_EQ(relayed.auto_tier, 1);
  EXPECT_TRUE(relayed.keyframe_requested);
  const auto direct = VideoQosController::new_for_link(false, fixed_profile({}));
  EXPECT_EQ(direct.fps_target, 60u);
  EXPECT_EQ(direct.auto_tier, 0);
  EXPECT_EQ(direct.fps_cap, 60u);
  EXPECT_EQ(direct.quality_scale, 1.0f);
}

TEST(Bitrate, TierAndLinkTable) {
  QosProfile p;
  p.lan_auto_bitrate_kbps = 20000;
  struct Case {
    std::uint8_t tier;
    std::uint32_t height;
    bool relayed, lan, hevc;
    std::uint32_t bps;
  };
  const Case cases[] = {
      {1, 0, true, false, false, 32'000'000},    {1, 0, false, true, false, 45'000'000},
      {1, 0, false, false, false, 38'000'000},   {2, 0, true, false, false, 20'000'000},
      {2, 0, false, true, false, 20'000'000},    {2, 2160, false, true, false, 32'000'000},
      {2, 2160, true, false, false, 26'000'000}, {3, 0, false, true, false, 12'000'000},
      {3, 0, false, true, true, 9'600'000},      {3, 0, true, false, false, 8'000'000},
      {5, 0, false, false, false, 4'500'000},    {6, 0, false, true, false, 6'000'000},
  };
  for (const Case& c : cases) {
    auto q = VideoQosController::new_for_link(c.relayed, fixed_profile(p));
    q.apply_quality_preset(c.tier, c.height != 0, c.height, false, 0);
    EXPECT_EQ(q.target_h264_bitrate_bps(c.relayed, c.lan, c.hevc), c.bps) << int(c.tier) << " " << c.height;
  }
}

TEST(Bitrate, AutomaticTierExampleAndOverride) {
  QosProfile p;
  p.relay_auto_bitrate_kbps = 10'000;
  auto q = VideoQosController::new_for_link(true, fixed_profile(p));
  q.quality_scale = 0.6f;
  q.fps_target = 30;
  // v = 5,650,000 x 0.5 + 4,350,000 = 7,175,000; x 0.6 = 4,305,000.
  EXPECT_NEAR(q.target_h264_bitrate_bps(true, false, false), 4'305'000, 1);

  q.apply_quality_preset(0, false, 0, true, 70'000'000);  // overflows 60 M
  EXPECT_EQ(q.target_h264_bitrate_bps(true, false, false), 60'000'000u);
  q.apply_quality_preset(0, false, 0, true, 50);
  EXPECT_EQ(q.target_h264_bitrate_bps(true, false, false), 100'000u);
}

TEST(MaxHeight, ClampsAndProfileCap) {
  QosProfile no_cap;
  no_cap.wan_max_height_px = 0;
  auto q = VideoQosController::new_for_link(false, fixed_profile(no_cap));
  EXPECT_EQ(q.target_max_height(600, false), 720u);
  EXPECT_EQ(q.target_max_height(4000, false), 2160u);
  EXPECT_EQ(q.target_max_height(0, false), 0u);
  q.apply_quality_preset(2, false, 0, false, 0);
  EXPECT_EQ(q.target_max_height(0, true), 1440u);
  q.apply_quality_preset(4, false, 0, false, 0);
  EXPECT_EQ(q.target_max_height(0, true), 1080u);

  QosProfile cap;
  cap.wan_max_height_px = 900;
  auto c = VideoQosController::new_for_link(false, fixed_profile(cap));
  EXPECT_EQ(c.target_max_height(2160, true), 900u);
  c.apply_quality_preset(4, false, 0, false, 0);
  EXPECT_EQ(c.target_max_height(2160, true), 1080u);  // tiers 3..6: at least 1080
  c.apply_quality_preset(0, true, 800, false, 0);     // override wins, profile not consulted
  EXPECT_EQ(c.target_max_height(0, true), 800u);
}

TEST(FrameRate, EffectiveRateRules) {
  auto q = VideoQosController::new_for_link(false, fixed_profile({}));
  EXPECT_EQ(q.effective_stream_fps(0, false), 1u);
  EXPECT_EQ(q.effective_stream_fps(500, false), 144u);
  q.apply_quality_preset(6, false, 0, false, 0);
  EXPECT_EQ(q.effective_stream_fps(60, true), 10u);
  q.apply_quality_preset(3, false, 0, false, 0);
  EXPECT_EQ(q.effective_stream_fps(120, false), 90u);
  q.set_dynamic_fps(false);
  EXPECT_EQ(q.effective_stream_fps(120, true), 120u);

  auto r = VideoQosController::new_for_link(true, fixed_profile({}));
  EXPECT_EQ(r.effective_stream_fps(60, true), 30u);  // relayed: the dynamic target
}

TEST(FrameRate, CapAndDynamicSwitch) {
  auto q = VideoQosController::new_for_link(true, fixed_profile({}));
  q.set_fps_cap(200);
  EXPECT_EQ(q.fps_cap, 144u);
  EXPECT_EQ(q.fps_target, 30u);  // relayed before acks: lifted to at least min(cap, 30)
  q.set_fps_cap(0);
  EXPECT_EQ(q.fps_cap, 1u);
  EXPECT_EQ(q.fps_target, 1u);
  q.set_fps_cap(144);
  q.set_dynamic_fps(true);
  EXPECT_EQ(q.fps_target, 60u);  // relayed: min(cap, 60)
  q.set_dynamic_fps(std::nullopt);
  EXPECT_EQ(q.dynamic_fps, 2);
}

TEST(Preset, KeyframeOnlyOnChange) {
  auto q = VideoQosController::new_for_link(false, fixed_profile({}));
  q.keyframe_requested = false;
  q.apply_quality_preset(0, false, 0, false, 0);
  EXPECT_FALSE(q.keyframe_requested);
  q.apply_quality_preset(4, false, 0, false, 0);
  EXPECT_TRUE(q.keyframe_requested);
  EXPECT_EQ(q.auto_tier, 2);
  q.keyframe_requested = false;
  q.apply_quality_preset(4, false, 0, false, 0);
  EXPECT_FALSE(q.keyframe_requested);
  q.apply_quality_preset(4, true, 1000, false, 0);
  EXPECT_TRUE(q.keyframe_requested);
  EXPECT_EQ(q.height_override, 1000u);
}

TEST(Reset, KeepsSettingsClearsStatistics) {
  const auto now = wevi_zivara::rt::MonoTime{} + std::chrono::seconds(100);
  auto q = VideoQosController::new_for_link(false, fixed_profile({}));
  q.apply_quality_preset(5, false, 0, true, 3000);
  q.set_fps_cap(24);
  q.acks_seen = true;
  q.quality_scale = 0.3f;
  q.fec_group = 6;
  q.record_frame_enqueued(1, 1000, true, now);
  q.keyframe_requested = false;
  q.reset_for_link(true, now);
  EXPECT_EQ(q.quality_tier, 5);
  EXPECT_EQ(q.auto_tier, 4);
  EXPECT_EQ(q.fps_cap, 24u);
  EXPECT_EQ(q.fps_target, 24u);
  EXPECT_TRUE(q.acks_seen);
  EXPECT_EQ(q.bitrate_override, 3'000'000u);
  EXPECT_EQ(q.quality_scale, 1.0f);
  EXPECT_EQ(q.fec_group, 0);
  EXPECT_TRUE(q.in_flight.empty());
  EXPECT_TRUE(q.keyframe_requested);
}

TEST(StageTimings, SmoothedAfterTheFirstSample) {
  auto q = VideoQosController::new_for_link(false, fixed_profile({}));
  q.record_stage_timings(100, 50);
  EXPECT_EQ(q.capture_time, 100);
  EXPECT_EQ(q.encode_time, 50);
  q.record_stage_timings(200, 50);
  EXPECT_EQ(q.capture_time, 130);  // (3*200 + 7*100) / 10
}

TEST(Fec, GroupOnlyWhenTheProfileEnablesIt) {
  QosProfile off;
  off.fec_enabled = false;
  auto q = VideoQosController::new_for_link(false, fixed_profile(off));
  q.fec_group = 6;
  EXPECT_EQ(q.fec_group_size(), 0);
  auto on = VideoQosController::new_for_link(false, fixed_profile({}));
  on.fec_group = 6;
  EXPECT_EQ(on.fec_group_size(), 6);
}

}  // namespace
