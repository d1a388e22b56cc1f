// Screen snapshots of our host as a child process showing a private Xvfb (1920x1080),
// reached by bookmark through the command line's MCP host: PNGs read back by libpng (size,
// solid colour, regions, a parent snapshot's pixels, the 2 MiB bound), changes against a
// baseline and by waiting, the look after an action (a change the hashes miss included),
// and the token rules on the engine's injected clock: fresh, renewed on an unchanged
// screen, a new token once ffmpeg's moving picture replaced the colour, the 300 s ceiling,
// and a pause ending older tokens.
#include <gtest/gtest.h>

#include "cli_fake_hosts.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/test_screen.hpp"
#include "support/x11_test_window.hpp"
#include "zivara/mcp_core/snapshot.hpp"
#include "zivara/media/still_encoders.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using namespace std::chrono_literals;
using wevi_test::kSnapshotBlue;

class SnapshotScreen : public FrontFixture {
 protected:
  void SetUp() override {
    screen_ = wevi_test::TestScreen::start();
    ASSERT_TRUE(screen_) << "Xvfb did not start: " << wevi_test::Xvfb::why();
    ASSERT_TRUE(screen_->solid());
    child_.emplace(root_.path(), HOST_FIXTURE_PATH,
                   wevi_test::ChildHostOptions{screen_->display(), json{{"mcp_allow_screen_capture", true}}});
    ASSERT_NE(child_->start(), 0) << child_->describe();
    engine_ = mc::McpAdapterEngine::create(host_, clock_);
    save({child_->bookmark()});
    ASSERT_EQ(ok("wevi_connect", {{"host_id", child_->host_id}}).at("host_id"), child_->host_id);
    client_ = host_->get_connected_client(child_->host_id);
    ASSERT_TRUE(client_);
    target_ = client_->cached_targets().at(0);
    ASSERT_TRUE(host_capture_ready(client_, target_.id)) << child_->describe();
  }
  // The capture tool's result with the picture of its image block under "image_base64".
  json shot(json arguments) {
    const json r = call("wevi_screen_capture", std::move(arguments));
    EXPECT_EQ(r.at("isError"), false) << r.dump().substr(0, 2000);
    json out = r.at("structuredContent");
    EXPECT_FALSE(out.contains("image_base64")) << "the picture goes once, as the image block";
    for (const auto& block : r.at("content"))
      if (block.at("type") == "image") {
        EXPECT_EQ(block.at("mimeType"), "image/png");
        out["image_base64"] = block.at("data");
      }
    return out;
  }
  std::uint64_t epoch() { return engine_->effective_triad_and_lease(child_->host_id, false).first.epoch; }
  std::expected<std::pair<mc::SnapshotMeta, bool>, mc::McpStructuredError> validate(const std::string& token) {
    return runtime_.run(engine_->validate_or_elastic_renew_snapshot(client_, target_, token, epoch()));
  }
  // A capture (not stored) of the whole screen, for its hash.
  std::optional<std::uint64_t> hash_now() {
    auto r = runtime_.run(engine_->capture_and_issue_snapshot_inner(client_, target_, 320, std::nullopt, false));
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->first.dhash64 : std::nullopt;
  }
  bool picture_moves_from(std::uint64_t solid_hash) {
    return wevi_test::wait_until([&] { return hash_now() != solid_hash; });
  }

  wevi_zivara::rt::ManualClock clock_;
  std::unique_ptr<wevi_test::TestScreen> screen_;
  wevi_test::TempDir root_;
  std::optional<wevi_test::ChildHost> child_;
  mc::ClientHandle client_;
  wevi_proto::ZivaraTargetSummary target_;
};

constexpr std::uint32_t kPatch = 6;
// The top-left corner of a kPatch square in a w x h frame that no sample of the
// perceptual hash reads: painting it leaves the hash as it was.
std::pair<std::uint32_t, std::uint32_t> unsampled_patch(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> frame(std::size_t{w} * h * 4, 0);
  const std::uint64_t plain = wevi_zivara::server::compute_rgba_dhash64(frame, w, h);
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint8_t v) {
    for (std::uint32_t y = y0; y < y0 + kPatch; ++y)
      std::fill_n(frame.begin() + (std::size_t{y} * w + x0) * 4, kPatch * 4, v);
  };
  for (std::uint32_t y = 2; y + kPatch < h / 2; ++y)
    for (std::uint32_t x = 2; x + kPatch < w / 2; ++x) {
      fill(x, y, 0xff);
      const bool unseen = wevi_zivara::server::compute_rgba_dhash64(frame, w, h) == plain;
      fill(x, y, 0);
      if (unseen) return {x, y};
    }
  ADD_FAILURE() << "every place is sampled";
  return {0, 0};
}

// Blue nearly everywhere (the pointer may be drawn), the corners exactly.
void expect_blue(const wevi_test::DecodedPng& png) {
  EXPECT_GE(wevi_test::share_of_colour(png, kSnapshotBlue), 0.99);
  ASSERT_GE(png.rgba.size(), 4u);
  const std::uint8_t blue[4] = {kSnapshotBlue.r, kSnapshotBlue.g, kSnapshotBlue.b, 255};
  EXPECT_EQ(0, std::memcmp(png.rgba.data(), blue, 4));
  EXPECT_EQ(0, std::memcmp(png.rgba.data() + png.rgba.size() - 4, blue, 4));
}

TEST_F(SnapshotScreen, PicturesOfTheSolidScreen) {
  EXPECT_EQ(target_.resolution, (wevi_proto::DisplaySize{1920, 1080}));
  json r = shot(json::object());
  auto png = wevi_test::decode_png_base64(r.at("image_base64"));
  EXPECT_EQ(png.width, 1280u);
  EXPECT_EQ(png.height, 720u);
  expect_blue(png);
  EXPECT_EQ(r.at("width"), 1280);
  EXPECT_EQ(r.at("snapshot_size"), json::array({1280, 720}));
  EXPECT_EQ(r.at("monitor_size"), json::array({1920, 1080}));
  EXPECT_EQ(r.at("crop_rect"), (json{{"height", 1080}, {"width", 1920}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ(r.at("scale"), json::array({1.5, 1.5}));
  EXPECT_EQ(r.at("epoch"), epoch());
  ASSERT_TRUE(r.at("dhash64_hex").is_string());
  EXPECT_EQ(r.at("dhash64_hex").get<std::string>().size(), 16u);
  EXPECT_TRUE(r.at("snapshot_token").get<std::string>().starts_with("snap_"));
  EXPECT_FALSE(r.contains("changed"));
  const std::string whole = r.at("snapshot_token");

  // The largest edge shows the monitor as it is, within 2 MiB.
  r = shot({{"max_edge", 2560}});
  const auto bytes = wevi_zivara::ws::base64_decode(r.at("image_base64").get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), mc::kMaxSnapshotPng);
  png = wevi_test::decode_png(*bytes);
  EXPECT_EQ(png.width, 1920u);
  EXPECT_EQ(png.height, 1080u);
  expect_blue(png);

  r = shot({{"rect", {{"x", 100}, {"y", 50}, {"width", 200}, {"height", 100}}}});
  png = wevi_test::decode_png_base64(r.at("image_base64"));
  EXPECT_EQ(png.width, 200u);
  EXPECT_EQ(png.height, 100u);
  expect_blue(png);
  EXPECT_EQ(r.at("crop_rect"), (json{{"height", 100}, {"width", 200}, {"x", 100}, {"y", 50}}));
  EXPECT_EQ(r.at("scale"), json::array({1.0, 1.0}));

  // A region in a parent snapshot's pixels.
  const json parent = shot({{"max_edge", 640}});
  EXPECT_EQ(parent.at("snapshot_size"), json::array({640, 360}));
  r = shot({{"rect", {{"x", 0}, {"y", 0}, {"width", 320}, {"height", 180}}},
            {"parent_snapshot_token", " " + parent.at("snapshot_token").get<std::string>() + " "}});
  EXPECT_EQ(r.at("crop_rect"), (json{{"height", 540}, {"width", 960}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ(r.at("snapshot_size"), json::array({960, 540}));
  const std::string p = parent.at("snapshot_token");
  EXPECT_EQ(error_of("wevi_screen_capture",
                     {{"rect", {{"x", 640}, {"y", 0}, {"width", 5}, {"height", 5}}}, {"parent_snapshot_token", p}}),
            refusal("COORD_OUT_OF_BOUNDS",
                    "rect origin (640, 0) falls outside parent_snapshot_token '" + p + "' dimensions 640x360"));
  EXPECT_EQ(error_of("wevi_screen_capture", {{"rect", {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}},
                                             {"parent_snapshot_token", "snap_1_000000000000"}})
                .at("code"),
            "SNAPSHOT_TOKEN_UNKNOWN");
  EXPECT_EQ(error_of("wevi_screen_capture", {{"rect", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}}),
            schema_refusal("rect.width", "argument 'rect.width' must be at least 1, got 0"));

  // Nothing moved since the first one.
  r = shot({{"baseline_snapshot_token", whole}, {"max_edge", 1280}});
  EXPECT_EQ(r.at("changed"), false);
  EXPECT_EQ(r.at("hamming_distance"), 0);
}

TEST_F(SnapshotScreen, ChangesAgainstABaselineAndByWaiting) {
  const json solid = shot({{"max_edge", 320}});
  ASSERT_TRUE(screen_->start_moving()) << screen_->moving_log();
  ASSERT_TRUE(picture_moves_from(std::stoull(solid.at("dhash64_hex").get<std::string>(), nullptr, 16)))
      << screen_->moving_log();
  json r = shot({{"baseline_snapshot_token", solid.at("snapshot_token")}, {"max_edge", 320}});
  EXPECT_EQ(r.at("changed"), true);
  EXPECT_GT(r.at("hamming_distance").get<int>(), 0);
  // No baseline: the first capture is the reference, the moving picture changes within the wait.
  r = shot({{"wait_change_ms", 5000}, {"max_edge", 320}});
  EXPECT_EQ(r.at("changed"), true);
  EXPECT_GT(r.at("hamming_distance").get<int>(), 0);
  EXPECT_LT(r.at("waited_ms").get<int>(), 5000 + 2000);
  // The moving picture at full size is kept within 2 MiB.
  r = shot({{"max_edge", 2560}});
  const auto bytes = wevi_zivara::ws::base64_decode(r.at("image_base64").get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), mc::kMaxSnapshotPng);
  const auto png = wevi_test::decode_png(*bytes);
  EXPECT_EQ(png.width, r.at("width").get<std::uint32_t>());
  EXPECT_LT(wevi_test::share_of_colour(png, kSnapshotBlue), 0.5);
}

TEST_F(SnapshotScreen, TokensOnTheInjectedClock) {
  const std::string token = shot(json::object()).at("snapshot_token");
  clock_.advance(10s);
  auto v = validate(token);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_FALSE(v->second) << "fresh: no look at the screen";
  clock_.advance(35s);
  v = validate(token);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE(v->second) << "45 s: renewed on the unchanged screen";
  clock_.advance(10s);
  v = validate(token);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->second) << "fresh again";

  const auto solid_hash = hash_now();
  ASSERT_TRUE(solid_hash);
  ASSERT_TRUE(screen_->start_moving()) << screen_->moving_log();
  ASSERT_TRUE(picture_moves_from(*solid_hash)) << screen_->moving_log();
  clock_.advance(31s);
  v = validate(token);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "SNAPSHOT_CHANGED_SINCE_TOKEN");
  EXPECT_TRUE(v.error().retryable);
  ASSERT_TRUE(v.error().details);
  const json& details = *v.error().details;
  EXPECT_EQ(details.at("previous_snapshot_token"), token);
  EXPECT_EQ(details.at("monitor_size"), json::array({1920, 1080}));
  EXPECT_EQ(details.at("snapshot_size"), json::array({640, 360}));
  const int distance = details.at("hamming_distance");
  EXPECT_GT(distance, 5);
  EXPECT_EQ(v.error().message, "screen changed perceptually since snapshot_token '" + token +
                                   "' was captured (dhash64 hamming_distance=" + std::to_string(distance) +
                                   " > 5); inspect or retry with the new snapshot_token");
  const auto fresh = validate(details.at("snapshot_token"));
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_FALSE(fresh->second) << "the new token is usable at once";

  // Back to the colour: a token renewed every 40 s lives until 300 s after its capture.
  screen_->stop_moving();
  ASSERT_TRUE(wevi_test::wait_until([&] { return hash_now() == solid_hash; }));
  const std::string lasting = shot(json::object()).at("snapshot_token");
  for (int s = 40; s <= 280; s += 40) {
    clock_.advance(40s);
    v = validate(lasting);
    ASSERT_TRUE(v) << s << " s: " << v.error().message;
    EXPECT_TRUE(v->second);
  }
  clock_.advance(40s);
  v = validate(lasting);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), mc::McpStructuredError::new_error(
                           "SNAPSHOT_TOKEN_EXPIRED",
                           "snapshot_token exceeded 300s hard lifetime ceiling; call wevi_screen_capture for a fresh "
                           "view",
                           false, false));

  // A pause and resume raise the epoch: older tokens are refused.
  const std::string before = shot(json::object()).at("snapshot_token");
  engine_->ui_set_human_pause(child_->host_id, true);
  EXPECT_EQ(error_of("wevi_screen_capture", json::object()).at("code"), "PAUSED_BY_HUMAN");
  engine_->ui_set_human_pause(child_->host_id, false);
  v = validate(before);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "SNAPSHOT_EPOCH_CHANGED");
}

TEST_F(SnapshotScreen, LookAfterAnAction) {
  json result{{"ok", true}};
  auto observe = [&](json args, std::optional<mc::SnapshotMeta> previous) {
    return runtime_.run(
        engine_->apply_optional_post_observation(client_, target_, std::move(args), result, std::move(previous)));
  };
  // Nothing asked, or asked in the wrong types: nothing happens.
  for (const json& args : {json::object(), json{{"observe_after_ms", "500"}, {"return_snapshot", "true"}},
                           json{{"observe_after_ms", -1}, {"return_snapshot", 1}}}) {
    const auto waited = observe(args, std::nullopt);
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 0u);
    EXPECT_EQ(result, (json{{"ok", true}})) << args.dump();
  }
  auto waited = observe({{"return_snapshot", true}}, std::nullopt);
  ASSERT_TRUE(waited) << waited.error().message;
  EXPECT_EQ(*waited, 160u);
  EXPECT_EQ(result.at("screen_changed"), "captured");
  EXPECT_FALSE(result.contains("hamming_distance"));
  EXPECT_EQ(result.at("mime_type"), "image/png");
  EXPECT_EQ(result.at("snapshot_width"), 1280);
  expect_blue(wevi_test::decode_png_base64(result.at("image_base64")));
  EXPECT_TRUE(validate(result.at("next_snapshot_token"))) << "issued and stored";

  // After an action aimed at a 640x360 snapshot of a region: the same region at edge 640.
  auto aimed = runtime_.run(
      engine_->capture_and_issue_snapshot(client_, target_, 640, wevi_proto::CropRect{100, 50, 1280, 720}));
  ASSERT_TRUE(aimed);
  result = json{{"ok", true}};
  waited = observe({{"observe_after_ms", 0}}, aimed->first);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, 0u);
  EXPECT_EQ(result.at("screen_changed"), "unchanged");
  EXPECT_EQ(result.at("hamming_distance"), 0);
  EXPECT_EQ(result.at("crop_rect"), (json{{"height", 720}, {"width", 1280}, {"x", 100}, {"y", 50}}));
  EXPECT_EQ(result.at("snapshot_width"), 640);
  EXPECT_EQ(result.at("snapshot_height"), 360);
  EXPECT_EQ(result.at("monitor_size"), json::array({1920, 1080}));
  EXPECT_FALSE(result.contains("image_base64"));

  // A small change no hash sample reads (the corner of a closed dialog, say) keeps both
  // hashes equal: the look still reports it changed, and its picture shows why. Painted
  // back, the screen is the same again.
  const auto [px, py] = unsampled_patch(1280, 720);
  auto x11 = wevi_test::X11Client::open(screen_->display());
  ASSERT_TRUE(x11);
  const std::uint8_t red[4] = {0xcc, 0x22, 0x22, 255},
                     blue[4] = {kSnapshotBlue.r, kSnapshotBlue.g, kSnapshotBlue.b, 255};
  auto paint = [&](const std::uint8_t* rgba) {
    std::vector<std::uint8_t> patch;
    for (std::uint32_t i = 0; i < kPatch * kPatch; ++i) patch.insert(patch.end(), rgba, rgba + 4);
    x11->put_rgba(static_cast<int>(100 + px), static_cast<int>(50 + py), kPatch, kPatch, patch);
  };
  // The picture is half the crop's size: this pixel is the patch's alone.
  const std::size_t inside = ((std::size_t{py} + 1) / 2 + 1) * 640 * 4 + ((std::size_t{px} + 1) / 2 + 1) * 4;
  auto shows = [&](const std::uint8_t* rgba) {
    const auto png = wevi_test::decode_png_base64(result.at("image_base64"));
    return png.rgba.size() > inside + 3 && std::memcmp(png.rgba.data() + inside, rgba, 4) == 0;
  };
  auto look = [&] {
    result = json{{"ok", true}};
    const auto w = observe({{"observe_after_ms", 0}, {"return_snapshot", true}}, aimed->first);
    EXPECT_TRUE(w) << w.error().message;
    return w.has_value();
  };
  ASSERT_TRUE(look());
  ASSERT_TRUE(shows(blue));
  paint(red);
  ASSERT_TRUE(wevi_test::wait_until([&] { return look() && shows(red); })) << result.dump().substr(0, 500);
  EXPECT_EQ(result.at("hamming_distance"), 0) << "the hashes agree";
  EXPECT_EQ(result.at("screen_changed"), "changed");
  paint(blue);
  ASSERT_TRUE(wevi_test::wait_until([&] { return look() && shows(blue); }));
  EXPECT_EQ(result.at("screen_changed"), "unchanged");

  ASSERT_TRUE(screen_->start_moving()) << screen_->moving_log();
  ASSERT_TRUE(wevi_test::wait_until([&] {
    result = json{{"ok", true}};
    auto w = observe({{"observe_after_ms", 10000}, {"max_edge", 1}}, aimed->first);
    // A slow machine may show a change too small to move the hash; a later look sees more of it.
    return w && *w == 3000 && result.at("screen_changed") == "changed" && result.at("hamming_distance").get<int>() > 0;
  })) << result.dump().substr(0, 500)
      << "\n"
      << screen_->moving_log();
  EXPECT_EQ(result.at("snapshot_width"), 320) << "max_edge raised to 320";
}

}  // namespace
