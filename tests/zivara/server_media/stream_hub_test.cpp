// The shared stream hub against a backend that logs its eight encoder calls
// in order, with the multi-viewer frame-rate cap set by the test.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host/fake_backend.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/stream_hub.hpp"

namespace {

using namespace wevi_zivara::server;

class RecordingBackend : public wevi_test::host::FakeHostBackend {
 public:
  std::vector<std::string> calls;
  void request_h264_keyframe(std::string_view t) override { log("keyframe", t, ""); }
  void set_h264_bitrate(std::string_view t, std::uint32_t v) override { log("bitrate", t, std::to_string(v)); }
  void set_h264_fps(std::string_view t, std::uint32_t v) override { log("fps", t, std::to_string(v)); }
  void set_h264_max_height(std::string_view t, std::uint32_t v) override { log("height", t, std::to_string(v)); }
  void set_preferred_stream_h264(std::string_view t, bool v) override { log("h264", t, v ? "1" : "0"); }
  void set_preferred_stream_hevc(std::string_view t, bool v) override { log("hevc", t, v ? "1" : "0"); }
  void set_h264_quality_bounds(std::string_view t, std::uint8_t lo, std::uint8_t hi, float s) override {
    log("bounds", t, std::to_string(lo) + "-" + std::to_string(hi) + "@" + std::to_string(s).substr(0, 4));
  }
  void wake_capture(std::string_view t, std::uint32_t fps) override { log("wake", t, std::to_string(fps)); }
  wevi_zivara::rt::WatchCore* frame_notify() override { return &frames; }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  wevi_zivara::rt::WatchCore frames;

 private:
  void log(const char* what, std::string_view target, const std::string& v) {
    calls.push_back(std::string(what) + ":" + std::string(target) + (v.empty() ? "" : "=" + v));
  }
};

struct HubFixture : ::testing::Test {
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::atomic<std::uint32_t> cap{60};
  std::shared_ptr<SharedStreamHub> hub = SharedStreamHub::for_backend(backend, [this] { return cap.load(); });
};

SubscriberStreamSettings video(std::uint32_t fps, std::uint32_t bitrate = 0, bool hevc = false) {
  SubscriberStreamSettings s;
  s.fps = fps;
  s.bitrate_bps = bitrate;
  s.accepts_h264 = true;
  s.accepts_hevc = hevc;
  return s;
}

using Calls = std::vector<std::string>;

TEST_F(HubFixture, FirstVideoSubscriberPushesEverythingInOrder) {
  hub->sync_subscriber(*backend, "s1", "display-0", video(60, 8'000'000), false);
  EXPECT_EQ(backend->take(),
            (Calls{"h264:display-0=1", "bitrate:display-0=8000000", "bounds:display-0=15-37@1.00", "fps:display-0=60",
                   "height:display-0=0", "keyframe:display-0", "wake:display-0=60"}));
  // Unchanged settings, no refresh: no call.
  hub->sync_subscriber(*backend, "s1", "display-0", video(60, 8'000'000), false);
  EXPECT_EQ(backend->take(), Calls{});
  // A forced refresh asks a key frame and wakes the capture only.
  hub->sync_subscriber(*backend, "s1", "display-0", video(60, 8'000'000), true);
  EXPECT_EQ(backend->take(), (Calls{"keyframe:display-0", "wake:display-0=60"}));
}

TEST_F(HubFixture, HevcPreferenceComesFirst) {
  hub->sync_subscriber(*backend, "s1", "t", video(30, 0, true), false);
  const Calls calls = backend->take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "hevc:t=1");
  EXPECT_EQ(calls[1], "h264:t=1");
}

TEST_F(HubFixture, StillsOnlySubscriberOnlyWakesTheCapture) {
  SubscriberStreamSettings stills;
  stills.fps = 20;
  hub->sync_subscriber(*backend, "s1", "t", stills, false);
  EXPECT_EQ(backend->take(), (Calls{"wake:t=20"}));
}

TEST_F(HubFixture, SmallChangesAreNotPushed) {
  hub->sync_subscriber(*backend, "s1", "t", video(30, 6'000'000), false);
  backend->take();
  struct Step {
    std::uint32_t bitrate;
    float scale;
    Calls expect;
  };
  const Step steps[] = {
      {6'400'000, 1.0f, {}},  // 400,000 below 6,000,000 / 12
      {6'500'000, 1.0f, {"bitrate:t=6500000"}},
      {6'500'000, 1.20f, {"bounds:t=15-37@1.20"}},
      {6'500'000, 1.23f, {}},
      {6'500'000, 1.25f, {}},  // single precision: 0.04999995
      {6'500'000, 1.26f, {"bounds:t=15-37@1.26"}},
  };
  for (const Step& s : steps) {
    auto settings = video(30, s.bitrate);
    settings.quality_scale = s.scale;
    hub->sync_subscriber(*backend, "s1", "t", settings, false);
    EXPECT_EQ(backend->take(), s.expect) << s.bitrate << " " << s.scale;
  }
  // Low bitrates: steps of 50,000 must be reached.
  struct Low {
    std::uint32_t bitrate;
    Calls expect;
  };
  const Low lows[] = {{300'000, {"bitrate:t=300000"}}, {340'000, {}}, {350'000, {"bitrate:t=350000"}}};
  for (const Low& l : lows) {
    auto settings = video(30, l.bitrate);
    settings.quality_scale = 1.26f;
    hub->sync_subscriber(*backend, "s1", "t", settings, false);
    EXPECT_EQ(backend->take(), l.expect) << l.bitrate;
  }
}

TEST_F(HubFixture, FrameRateAcrossViewers) {
  struct Case {
    std::uint32_t a, b, cap, expect;
  };
  const Case cases[] = {{144, 0, 60, 144}, {60, 60, 30, 30}, {60, 60, 10, 15}, {60, 60, 200, 60}, {144, 144, 200, 120}};
  for (const Case& c : cases) {
    cap = c.cap;
    TargetSharedStreamState state;
    state.subscribers["a"] = video(c.a);
    if (c.b != 0) state.subscribers["b"] = video(c.b);
    EXPECT_EQ(hub->aggregate_for_state(state).fps, c.expect) << c.a << " " << c.b << " cap " << c.cap;
  }
}

TEST_F(HubFixture, BitrateWishesRoundToSteps) {
  struct Case {
    std::uint32_t wish, expect;
  };
  const Case cases[] = {
      {999'999, 950'000}, {1'000'001, 1'000'000}, {120'000, 150'000}, {0, 6'000'000}, {90'000'000, 60'000'000}};
  for (const Case& c : cases) {
    TargetSharedStreamState state;
    state.subscribers["a"] = video(30, c.wish);
    state.subscribers["b"] = video(30, 0);
    EXPECT_EQ(hub->aggregate_for_state(state).bitrate_bps, c.expect) << c.wish;
  }
  TargetSharedStreamState none;
  EXPECT_EQ(hub->aggregate_for_state(none), AggregateStreamSettings{});
}

TEST_F(HubFixture, MixedViewersCombine) {
  TargetSharedStreamState state;
  auto a = video(60, 4'000'000, true);
  a.quality_scale = 0.8f;
  a.qp_min = 20;
  a.qp_max = 30;
  a.max_height = 1080;
  auto b = video(30, 0, false);  // H.264 only: no HEVC for the target
  b.quality_scale = std::numeric_limits<float>::quiet_NaN();
  b.qp_min = 35;
  b.qp_max = 33;
  b.max_height = 720;
  SubscriberStreamSettings stills;  // not relevant to the video settings
  stills.fps = 5;
  stills.quality_scale = 0.1f;
  state.subscribers = {{"a", a}, {"b", b}, {"c", stills}};
  const auto agg = hub->aggregate_for_state(state);
  EXPECT_TRUE(agg.video);
  EXPECT_FALSE(agg.hevc);
  EXPECT_EQ(agg.fps, 30u);
  EXPECT_FLOAT_EQ(agg.quality_scale, 0.8f);
  EXPECT_EQ(agg.qp_min, 35);
  EXPECT_EQ(agg.qp_max, 35);
  EXPECT_EQ(agg.max_height, 720u);
  EXPECT_EQ(agg.bitrate_bps, 4'000'000u);
}

TEST_F(HubFixture, EmptiedTargetPushesEverythingAgain) {
  hub->sync_subscriber(*backend, "s1", "t", video(60), false);
  backend->take();
  hub->remove_session("s1");
  EXPECT_FALSE(hub->target_state("t"));
  hub->sync_subscriber(*backend, "s2", "t", video(60), false);
  EXPECT_EQ(backend->take().size(), 7u);
}

TEST_F(HubFixture, MovingToAnotherTargetLeavesTheFirst) {
  hub->sync_subscriber(*backend, "s1", "a", video(60), false);
  hub->sync_subscriber(*backend, "s1", "b", video(60), false);
  EXPECT_TRUE(hub->target_state("a")->subscribers.empty());
  EXPECT_TRUE(hub->target_state("a")->applied_video);  // not recomputed until its next sync
  EXPECT_EQ(hub->target_state("b")->subscribers.size(), 1u);
}

TEST_F(HubFixture, ResubscribeWakesEveryone) {
  backend->take();
  const auto frames_before = backend->frames.version();
  const auto signal_before = hub->resubscribe_signal().version();
  hub->reset_subscriber_for_resubscribe(*backend, "s1", "t", 24);
  EXPECT_EQ(backend->take(), (Calls{"keyframe:t", "wake:t=24"}));
  EXPECT_EQ(backend->frames.version(), frames_before + 1);
  EXPECT_EQ(hub->resubscribe_signal().version(), signal_before + 1);
  EXPECT_TRUE(hub->target_state("t"));
}

TEST(HubRegistry, OneHubPerBackendAndNoneInheritedByANewBackend) {
  auto b1 = std::make_shared<RecordingBackend>();
  auto hub1 = SharedStreamHub::for_backend(b1);
  EXPECT_EQ(SharedStreamHub::for_backend(b1), hub1);
  hub1->sync_subscriber(*b1, "s", "t", video(30), false);
  std::weak_ptr<SharedStreamHub> weak = hub1;
  {
    StreamSubscriptionGuard guard("s", hub1);
    hub1.reset();
    b1.reset();  // the backend goes; the guard's removal empties and unregisters the hub
  }
  EXPECT_TRUE(weak.expired());
  // A new backend, wherever it lives, starts with a fresh hub and pushes every setting.
  auto b2 = std::make_shared<RecordingBackend>();
  auto hub2 = SharedStreamHub::for_backend(b2);
  hub2->sync_subscriber(*b2, "s", "t", video(30), false);
  EXPECT_EQ(b2->take().size(), 7u);
}

}  // namespace
