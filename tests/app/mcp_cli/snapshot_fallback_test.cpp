// Screen snapshots from a host of ours in this process over the host tests' fake backend,
// for what our real host never does: thumbnails that fail in each way (the live stream
// then gives the picture, subscribed for the moment or the agent's own subscription),
// refusals that are the answer, captures sharing one subscription, and FRAME_STALE once
// the stream's frames stop.
#include <gtest/gtest.h>

#include <thread>

#include "cli_fake_hosts.hpp"
#include "support/test_screen.hpp"
#include "zivara/mcp_core/snapshot.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using namespace std::chrono_literals;
using testing::_;
using wevi_test::Rgb;

std::vector<std::uint8_t> solid_rgba(std::uint32_t w, std::uint32_t h, Rgb c) {
  // Four bytes a pixel, with the product widened to size_t before it can overflow 32 bits. A full
  // 64x48 frame is 12288 bytes, which the 100-byte frames used below fall far short of.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.r;
    px[i + 1] = c.g;
    px[i + 2] = c.b;
    px[i + 3] = 255;
  }
  return px;
}

// Permits screen capture and leaves GUI input at its default, as nothing in these tests sends any.
wevi_proto::ZivaraTargetSummary capture_display() {
  auto t = fake_display();
  t.capabilities.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  wevi_proto::McpTargetCapabilities mcp;
  mcp.mcp_allowed = true;
  mcp.allow_screen_capture = true;
  t.capabilities.mcp = mcp;
  return t;
}

// Two clearly different colours, so the picture itself shows whether it came from the host's
// thumbnail or from the live stream.
constexpr Rgb kHostColour{10, 200, 30}, kLiveColour{200, 40, 90};

// The backend reports what a controller is doing, and the fixture uses those reports twice: it
// counts them, and it changes the host's frame at that very moment through the two hooks. A test
// steers the capture path by setting the hooks before it captures.
class SnapshotFallback : public FrontFixture {
 protected:
  void SetUp() override {
    ON_CALL(*fake_.backend, on_controller_activity(_, _, _))
        .WillByDefault([this](std::string_view, std::string_view what, std::optional<std::string_view>) {
          // The hooks run with this lock held, and the mutex is not recursive. A hook must
          // therefore not call count(), which would wait for itself, and should not block.
          std::lock_guard lock(mutex_);
          activity_.emplace_back(what);
          if (what == "mcp_screen_capture" && on_thumbnail_) on_thumbnail_();
          if (what == "stream_view" && on_subscribe_) on_subscribe_();
        });
    // Frame 1 is in place before anything connects, so a capture with no hook set finds a good
    // picture.
    fake_.backend->set_frame(64, 48, solid_rgba(64, 48, kHostColour), 1);
    save({fake_.bookmark(*fake_.backend->pin)});
    ASSERT_EQ(ok("wevi_connect", {{"host_id", fake_.id}}).at("host_id"), fake_.id);
    client_ = host_->get_connected_client(fake_.id);
    ASSERT_TRUE(client_);
  }
  // Thumbnails find a frame too short for its size ("thumbnail_unavailable"); a
  // subscription brings a good one of another colour.
  void thumbnails_fail_until_subscribed() {
    on_thumbnail_ = [this] {
      // Once the live frame is there, later thumbnail requests leave it alone. Without the flag
      // they would overwrite the stream's good frame with a short one.
      if (!live_ready_) fake_.backend->set_frame(64, 48, std::vector<std::uint8_t>(100), 2);
    };
    on_subscribe_ = [this] {
      live_ready_ = true;
      fake_.backend->set_frame(32, 24, solid_rgba(32, 24, kLiveColour), 3);
    };
  }
  int count(std::string_view what) {
    // Locked because the reports are added from the backend's callback while the test is counting.
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(activity_.begin(), activity_.end(), what));
  }
  // The capture tool's result with the picture of its image block under "image_base64".
  json shot(json arguments) {
    // The structured part of the reply does not hold the picture; that is in an image block of the
    // content. Both are joined so that a test can check them together.
    const json r = call("wevi_screen_capture", std::move(arguments));
    EXPECT_EQ(r.at("isError"), false) << r.dump();
    json out = r.at("structuredContent");
    for (const auto& block : r.at("content"))
      if (block.at("type") == "image") out["image_base64"] = block.at("data");
    return out;
  }
  mc::McpCaptureResult capture_now() {
    // Goes to the engine directly, past the tool's argument checks, with a longest edge of 1280.
    // On success the first part is the snapshot's description and the second its PNG as base64.
    return runtime_.run(engine_->capture_and_issue_snapshot(client_, client_->cached_targets().at(0), 1280, {}));
  }

  FakeHost fake_{{capture_display()}};
  mc::ClientHandle client_;
  std::mutex mutex_;
  std::vector<std::string> activity_;
  std::function<void()> on_thumbnail_, on_subscribe_;
  // Atomic because one test sets it from a thread of its own, without the lock.
  std::atomic<bool> live_ready_{false};
};

TEST_F(SnapshotFallback, HostPngFirst) {
  const json r = shot(json::object());
  const auto png = wevi_test::decode_png_base64(r.at("image_base64"));
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 48u);
  // Every pixel must match, which works because PNG is lossless.
  EXPECT_EQ(wevi_test::share_of_colour(png, kHostColour), 1.0);
  EXPECT_EQ(r.at("frame_seq"), 1);
  EXPECT_EQ(r.at("monitor_size"), json::array({64, 48}));
  EXPECT_TRUE(r.at("dhash64_hex").is_string());
  // A good thumbnail is enough: no subscription is opened, not even for a moment.
  EXPECT_EQ(count("stream_view"), 0);
  EXPECT_FALSE(client_->is_stream_subscribed());
}

TEST_F(SnapshotFallback, UnavailableThumbnailTakesAFrameBySubscription) {
  thumbnails_fail_until_subscribed();
  const json r = shot({{"max_edge", 320}});
  const auto png = wevi_test::decode_png_base64(r.at("image_base64"));
  // The size is the live frame's own. A max_edge of 320 is an upper bound and does not enlarge a
  // picture of 32x24.
  EXPECT_EQ(png.width, 32u) << "the live frame, encoded here";
  EXPECT_EQ(png.height, 24u);
  EXPECT_EQ(wevi_test::share_of_colour(png, kLiveColour), 1.0);
  EXPECT_EQ(r.at("frame_seq"), 3);
  EXPECT_EQ(r.at("monitor_size"), json::array({32, 24}));
  EXPECT_EQ(r.at("crop_rect"), (json{{"height", 24}, {"width", 32}, {"x", 0}, {"y", 0}}));
  EXPECT_TRUE(r.at("dhash64_hex").is_string()) << "hashed here";
  EXPECT_EQ(count("stream_view"), 1);
  // The host hears of the end of the subscription some time after the tool has answered, so this
  // is waited for and not read at once.
  EXPECT_TRUE(wevi_test::wait_until([&] { return count("idle_connected") == 1; })) << "and unsubscribed";
  EXPECT_FALSE(client_->is_stream_subscribed());

  // A region outside the live frame is refused, not clamped.
  on_thumbnail_ = [this] { fake_.backend->set_frame(64, 48, std::vector<std::uint8_t>(100), 4); };
  // The hook now spoils every thumbnail, so this capture uses the stream again. An x of 40 would
  // fit the host's 64-pixel frame but not the live one of 32, which shows that the bounds are
  // those of the frame in use.
  EXPECT_EQ(error_of("wevi_screen_capture", {{"rect", {{"x", 40}, {"y", 0}, {"width", 4}, {"height", 4}}}}),
            refusal("COORD_OUT_OF_BOUNDS", "COORD_OUT_OF_BOUNDS: crop origin (40, 0) outside monitor 32x24"));
}

TEST_F(SnapshotFallback, RefusalsAreTheAnswer) {
  fake_.backend->refuse_mcp = true;
  EXPECT_EQ(error_of("wevi_screen_capture", json::object()),
            refusal("MCP_SCOPE_DENIED", "MCP_SCOPE_DENIED: PERM_MCP_DISABLED: MCP agents may not do this"));
  // The region below is scaled by 64/1920 across and 48/1080 down: x 960 becomes 32, y 540 becomes
  // 24, width 300 becomes 10, and height 300 becomes 13.3, cut to 13.
  fake_.backend->refuse_mcp = false;
  // Before any capture a region is taken in the announced resolution (1920x1080) and
  // moved onto the monitor the host really has (64x48).
  EXPECT_EQ(shot({{"rect", {{"x", 960}, {"y", 540}, {"width", 300}, {"height", 300}}}}).at("crop_rect"),
            (json{{"height", 13}, {"width", 10}, {"x", 32}, {"y", 24}}));
  // Then it is in monitor pixels, and the host refuses an origin outside its frame.
  EXPECT_EQ(error_of("wevi_screen_capture", {{"rect", {{"x", 64}, {"y", 0}, {"width", 4}, {"height", 4}}}}),
            refusal("COORD_OUT_OF_BOUNDS", "COORD_OUT_OF_BOUNDS: crop origin (64, 0) outside monitor 64x48"));
  // Arguments out of the schema are refused before the host is asked.
  const int asked = count("mcp_screen_capture");
  // "w" and "h" are not accepted as short names, so the width counts as missing.
  EXPECT_EQ(error_of("wevi_screen_capture", {{"rect", {{"x", 0}, {"y", 0}, {"w", 4}, {"h", 4}}}}),
            schema_refusal("rect.width", "missing required argument 'rect.width'"));
  EXPECT_EQ(error_of("wevi_screen_capture", {{"rect", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 4}}}}),
            schema_refusal("rect.width", "argument 'rect.width' must be at least 1, got 0"));
  EXPECT_EQ(error_of("wevi_screen_capture", {{"max_edge", 99999}}),
            schema_refusal("max_edge", "argument 'max_edge' must be at most 2560, got 99999"));
  // The number of requests has not moved, so the three bad arguments never reached the host.
  EXPECT_EQ(count("mcp_screen_capture"), asked);
  EXPECT_EQ(count("stream_view"), 0) << "never bypassed through the stream";
}

TEST_F(SnapshotFallback, ClosedSessionTriesTheStreamAndHasNoFrame) {
  // The session is closed in the middle of the thumbnail request. The stream cannot help either,
  // and the caller gets the error for a missing frame, not one about the connection.
  on_thumbnail_ = [this] { client_->disconnect(); };
  const auto r = capture_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), mc::McpStructuredError::new_error(
                           "CAPTURE_UNAVAILABLE", "no frame currently available from remote display", true, false));
}

TEST_F(SnapshotFallback, ConcurrentCapturesShareOneSubscription) {
  thumbnails_fail_until_subscribed();
  // The stream's first frame comes a moment after the subscription.
  on_subscribe_ = [this] {
    // The wait is on a thread of its own because the hook runs under the fixture's lock; sleeping
    // there would hold up the other capture's report. The 250 ms leave time for the second capture
    // to find the subscription already open.
    std::thread([this] {
      std::this_thread::sleep_for(250ms);
      live_ready_ = true;
      fake_.backend->set_frame(32, 24, solid_rgba(32, 24, kLiveColour), 3);
    }).detach();
  };
  const auto target = client_->cached_targets().at(0);
  // Both are started before either is waited for, so that they overlap.
  auto a = runtime_.start(engine_->capture_and_issue_snapshot(client_, target, 640, {}));
  auto b = runtime_.start(engine_->capture_and_issue_snapshot(client_, target, 640, {}));
  ASSERT_TRUE(wevi_test::client::ready_within(a));
  ASSERT_TRUE(wevi_test::client::ready_within(b));
  const auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message;
  ASSERT_TRUE(rb) << rb.error().message;
  // Only the subscription is shared; each capture still issues its own token.
  EXPECT_NE(ra->first.snapshot_token, rb->first.snapshot_token);
  EXPECT_EQ(count("stream_view"), 1);
  // One end of subscription for the two captures. It must not come while one of them still needs a
  // frame.
  EXPECT_TRUE(wevi_test::wait_until([&] { return count("idle_connected") == 1; }));
  EXPECT_FALSE(client_->is_stream_subscribed());
}

TEST_F(SnapshotFallback, TheAgentsOwnSubscriptionIsUsedAndKept) {
  ASSERT_TRUE(runtime_.run(client_->subscribe_stream_with_codecs("display-0", 15, {})));
  // The subscription alone is not enough: the capture below can fall back only on a frame already
  // received.
  ASSERT_TRUE(wevi_test::wait_until([&] { return client_->frame_store->latest().has_value(); }));
  on_thumbnail_ = [this] { fake_.backend->set_frame(64, 48, std::vector<std::uint8_t>(100), 9); };
  const auto r = capture_now();
  ASSERT_TRUE(r) << r.error().message;
  // The broken frame 9 does not replace the one received earlier, so the snapshot carries number
  // 1.
  EXPECT_EQ(r->first.frame_seq, 1u) << "the frame the stream brought";
  EXPECT_EQ(wevi_test::share_of_colour(wevi_test::decode_png_base64(r->second), kHostColour), 1.0);
  EXPECT_EQ(count("stream_view"), 1) << "only the agent's own";
  // A capture may end only a subscription it opened itself. Ending this one would cut off the
  // stream the agent is watching.
  EXPECT_EQ(count("idle_connected"), 0);
  EXPECT_TRUE(client_->is_stream_subscribed());
}

TEST_F(SnapshotFallback, FrameStaleWhenTheStreamsFramesStop) {
  std::atomic<bool> flowing{true};
  // A new frame number every 40 ms keeps the stream fresh, where a single still frame would age
  // while the test is capturing.
  std::thread frames([&] {
    for (std::uint32_t seq = 10; flowing; ++seq) {
      fake_.backend->set_frame(64, 48, solid_rgba(64, 48, kHostColour), seq);
      std::this_thread::sleep_for(40ms);
    }
  });
  ASSERT_TRUE(runtime_.run(client_->subscribe_stream_with_codecs("display-0", 15, {})));
  ASSERT_TRUE(wevi_test::wait_until([&] { return client_->frame_store->latest().has_value(); }));
  const auto target = client_->cached_targets().at(0);
  const auto shot = capture_now();
  ASSERT_TRUE(shot) << shot.error().message;
  const std::string token = shot->first.snapshot_token;
  // The same token, target and epoch are used for each check below, so only the state of the
  // stream can change the answer.
  const auto epoch = engine_->effective_triad_and_lease(fake_.id, false).first.epoch;
  auto valid = runtime_.run(engine_->validate_or_elastic_renew_snapshot(client_, target, token, epoch));
  ASSERT_TRUE(valid) << valid.error().message;
  EXPECT_FALSE(valid->second);

  // The thread is joined before the age is measured, so no late frame can make the stream fresh
  // again.
  flowing = false;
  frames.join();
  // Past 5 s every threshold is passed.
  ASSERT_TRUE(wevi_test::wait_until([&] {
    const auto age = client_->frame_store->frame_age_and_p95_interval_ms();
    // The first value is the age of the newest frame in milliseconds; the extra 100 ms put it
    // clearly past five seconds.
    return age && age->first > 5'100;
  }));
  valid = runtime_.run(engine_->validate_or_elastic_renew_snapshot(client_, target, token, epoch));
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().code, "FRAME_STALE");
  EXPECT_TRUE(valid.error().retryable);
  // The age in the middle of the message differs from run to run, so only its start and end are
  // compared.
  EXPECT_TRUE(valid.error().message.starts_with("live stream frame age ")) << valid.error().message;
  EXPECT_TRUE(valid.error().message.ends_with("ms; re-capture first")) << valid.error().message;
  ASSERT_TRUE(runtime_.run(client_->unsubscribe_stream()));
  // The token refused a moment ago is accepted again, so a stale answer does not use it up.
  valid = runtime_.run(engine_->validate_or_elastic_renew_snapshot(client_, target, token, epoch));
  EXPECT_TRUE(valid) << "without a subscription freshness is not looked at";
}

}  // namespace
