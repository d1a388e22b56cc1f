// The pure parts of screen snapshots: the token store on a manual clock, the local PNG
// encoder read back by libpng, the "rect" argument, the rectangle mappings and which
// thumbnail failures leave the live stream to try.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>

#include "snapshot_records.hpp"
#include "support/png_check.hpp"
#include "zivara/mcp_core/snapshot.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using namespace std::chrono_literals;
using nlohmann::json;
using wevi_proto::CropRect;
using wevi_proto::DisplaySize;

// Keeps the store on a hand-driven clock, so an age in these tests is the sum of the advances made
// since issue(). The helpers' defaults agree with one another: a record from issue() is found by
// lookup() unless a test changes the host, the epoch or the time.
class SnapshotStoreTest : public testing::Test {
 protected:
  // Writes the same hash as current and as issued baseline, and the same instant as capture and
  // renewal, so a later difference comes from renew_in_place. The returned copy can be edited and
  // inserted again; a null hash makes a record that cannot be renewed by comparison.
  mc::SnapshotMeta issue(std::string token, std::optional<std::uint64_t> hash = 0xabcdef, std::string host = "host-a") {
    mc::SnapshotMeta m;
    m.snapshot_token = std::move(token);
    m.host_id = std::move(host);
    m.target_id = "display-0";
    m.epoch = 3;
    m.snapshot_width = 1280;
    m.snapshot_height = 720;
    m.monitor_width = 1920;
    m.monitor_height = 1080;
    m.crop_rect = {0, 0, 1920, 1080};
    m.dhash64 = m.issued_dhash64 = hash;
    m.captured_at = m.renewed_at = clock_.now();
    m.renewed_at_ms = clock_.unix_millis();
    store_.insert(m);
    return m;
  }
  // The flag in the result is true when the record is found but has outlived its short lifetime,
  // so the picture has to be verified before use.
  std::expected<std::pair<mc::SnapshotMeta, bool>, mc::McpStructuredError> lookup(
      const std::string& token, std::optional<mc::StreamFreshness> fresh = std::nullopt,
      const std::string& host = "host-a", std::uint64_t epoch = 3) {
    return store_.lookup_for_elastic_validation(token, host, "display-0", epoch, clock_.unix_millis(), fresh);
  }
  // Folds a lookup into one word. An elastic record also reads "ok" here, so tests that care about
  // the flag call lookup() themselves. The lookup is a real one and can prune an expired record.
  std::string code_of(const std::string& token, std::optional<mc::StreamFreshness> fresh = std::nullopt,
                      const std::string& host = "host-a", std::uint64_t epoch = 3) {
    auto r = lookup(token, fresh, host, epoch);
    return r ? "ok" : r.error().code;
  }

  // Must stay declared before store_: members are initialised in declaration order and the store
  // is built from this clock.
  wevi_zivara::rt::ManualClock clock_;
  mc::McpSnapshotStore store_{clock_};
};

TEST_F(SnapshotStoreTest, TokenText) {
  // Twelve hex digits of four bits each carry the 48 random bits; the number after "snap_" is the
  // argument.
  const std::regex form("snap_42_[0-9a-f]{12}");
  const auto a = mc::make_snapshot_token(42), b = mc::make_snapshot_token(42);
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b) << "48 random bits each";
}

TEST_F(SnapshotStoreTest, SixtyFiveInsertsKeepTheNewest64) {
  // The clock stands still here, so all 65 records carry equal times and only the order of
  // insertion can tell which is oldest.
  for (int i = 1; i <= 65; ++i) issue("snap_" + std::to_string(i) + "_000000000000");
  EXPECT_EQ(store_.size(), 64u);
  EXPECT_EQ(code_of("snap_1_000000000000"), "SNAPSHOT_TOKEN_UNKNOWN");
  EXPECT_EQ(code_of("snap_2_000000000000"), "ok");
  EXPECT_EQ(code_of("snap_65_000000000000"), "ok");
  // The store is full at this point: replacing a record must neither grow it nor push out another
  // one.
  issue("snap_65_000000000000", 7);
  EXPECT_EQ(store_.size(), 64u) << "the same token replaces its record";
  EXPECT_EQ(lookup("snap_65_000000000000")->first.dhash64, 7u);
}

TEST_F(SnapshotStoreTest, AgesAndTheHardCeiling) {
  issue("t");
  clock_.advance(10s);
  auto r = lookup(" t\n");
  ASSERT_TRUE(r) << "blanks around the token do not matter";
  EXPECT_FALSE(r->second);
  clock_.advance(35s);  // 45 s
  // At 45 s the record is still returned, only flagged; the hard ceiling is a separate limit
  // counted from the capture.
  r = lookup("t");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second) << "elastic: verify first";
  // Renewed every 25 s, it is fresh again each time, until 300 s after its capture.
  for (int i = 0; i < 10; ++i) {
    // Renewals fall at 45 s, 70 s and so on up to 270 s; ten steps of 25 s end at 45 + 250 = 295
    // s.
    ASSERT_TRUE(store_.renew_in_place("t", "host-a", "display-0", 3, 0x1234));
    clock_.advance(25s);
  }
  // 295 s: renewed 25 s ago.
  r = lookup("t");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->second);
  EXPECT_EQ(r->first.dhash64, 0x1234u);
  EXPECT_EQ(r->first.issued_dhash64, 0xabcdefu) << "the baseline stays";
  clock_.advance(5s);
  EXPECT_EQ(code_of("t"), "ok") << "exactly 300 s is not over";
  // At exactly 300 s a renewal still succeeds, even without a new hash. It also makes the next
  // refusal telling: the record was renewed 1 ms before, so only its capture time can have ended
  // it.
  EXPECT_TRUE(store_.renew_in_place("t", "host-a", "display-0", 3, std::nullopt));
  clock_.advance(1ms);
  // The refused renewal leaves the record in place, since the lookup after it still answers
  // "expired" and not "unknown".
  EXPECT_EQ(store_.renew_in_place("t", "host-a", "display-0", 3, std::nullopt), std::nullopt);
  const auto past = lookup("t");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), mc::McpStructuredError::new_error(
                              "SNAPSHOT_TOKEN_EXPIRED",
                              "snapshot_token exceeded 300s hard lifetime ceiling; call wevi_screen_capture for a "
                              "fresh view",
                              false, false));
  // Expiry is reported once. The order of these two lookups matters, because the first one removes
  // the record.
  EXPECT_EQ(code_of("t"), "SNAPSHOT_TOKEN_UNKNOWN") << "pruned by the first look";
}

TEST_F(SnapshotStoreTest, RefusalsInTheirOrder) {
  issue("a");
  issue("nohash", std::nullopt);
  // Host and epoch are both wrong here, so the code shows which check comes first.
  EXPECT_EQ(code_of("a", std::nullopt, "host-b", 9), "SNAPSHOT_TARGET_MISMATCH") << "before the epoch";
  EXPECT_EQ(code_of("a", std::nullopt, "host-a", 4), "SNAPSHOT_EPOCH_CHANGED");
  EXPECT_EQ(store_.get_by_token("a", "host-a", "display-0", 4), std::nullopt);
  EXPECT_TRUE(store_.get_by_token(" a ", "host-a", "display-0", 3));
  // Freshness: the newest frame's age against 3 × p95 within 1..5 s.
  struct Case {
    // The pair is the frame's age and the p95, both in milliseconds. With a p95 of 10 the product
    // 30 is raised to 1000, so 6000 is stale; with 1000 the threshold is 3000, which passes while
    // 3001 does not. Enormous p95 values stop at 5000: 4999 passes, 5001 fails.
    mc::StreamFreshness fresh;
    std::string code;
  } cases[] = {{{6000, 10}, "FRAME_STALE"},   {{999, 100}, "ok"},
               {{1001, 100}, "FRAME_STALE"},  {{3000, 1000}, "ok"},
               {{3001, 1000}, "FRAME_STALE"}, {{5001, ~0ull}, "FRAME_STALE"},
               {{4999, ~0ull / 2}, "ok"}};
  for (const auto& c : cases) EXPECT_EQ(code_of("a", c.fresh), c.code) << c.fresh.first << " " << c.fresh.second;
  // 3 × 100 = 300 is raised to the 1000 ms floor, the figure the message quotes. A newer frame can
  // cure this, hence retryable.
  const auto stale = lookup("a", mc::StreamFreshness{1001, 100});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().retryable);
  EXPECT_EQ(stale.error().message,
            "live stream frame age 1001ms exceeds adaptive freshness threshold 1000ms; re-capture first");
  // Both records are now 31 s old and past the short lifetime. The one with a hash comes back
  // flagged for verification; the one without has nothing to compare a new picture with and is
  // refused.
  clock_.advance(31s);
  const auto no_hash = lookup("nohash");
  ASSERT_FALSE(no_hash);
  EXPECT_EQ(
      no_hash.error().message,
      "snapshot_token exceeded TTL and cannot be perceptually renewed; call wevi_screen_capture for a fresh view");
  EXPECT_TRUE(lookup("a")->second);
}

TEST_F(SnapshotStoreTest, WallClockAgeCounts) {
  mc::SnapshotMeta m = issue("w");
  // A record renewed, by the wall clock, 40 s ago: elastic although the monotonic age is 0.
  m.renewed_at_ms -= 40'000;
  // Inserting under the same token replaces the first record, and only the wall-clock renewal time
  // differs. Either clock alone can therefore make a record elastic.
  store_.insert(m);
  const auto r = lookup("w");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second);
}

// Noise makes neighbouring pixels differ, so sampling the wrong source pixel shows up. The fixed
// seed gives the same bytes on every run, and widening w first keeps the size product out of
// 32-bit arithmetic.
std::vector<std::uint8_t> noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937 gen(seed);
  for (auto& b : px) b = static_cast<std::uint8_t>(gen());
  return px;
}

TEST(SnapshotPng, SizesAndPixelsReadBackByLibpng) {
  // edge bounds the longer side: 3840x2160 at 1280 shrinks by three to 1280x720. Zero means no
  // bound, and a bound above the frame does not enlarge it. A side never reaches zero: 1x5000 at
  // 320 would be 0.064 wide and stays 1.
  struct Case {
    std::uint32_t w, h, edge, out_w, out_h;
  } cases[] = {
      {3840, 2160, 1280, 1280, 720},
      {3840, 2160, 0, 3840, 2160},
      {3840, 2160, 4000, 3840, 2160},
      {1, 5000, 320, 1, 320},
      {7, 3, 2, 2, 1},
      {5, 5, 5, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.edge));
    const auto px = noise_frame(c.w, c.h, c.w ^ c.h);
    const auto png = mc::encode_downscaled_rgba_png(px, c.w, c.h, c.edge);
    ASSERT_TRUE(png) << png.error().message;
    EXPECT_EQ(png->width, c.out_w);
    EXPECT_EQ(png->height, c.out_h);
    const auto d = wevi_test::decode_png(png->png);
    ASSERT_EQ(d.width, c.out_w);
    ASSERT_EQ(d.height, c.out_h);
    // Colour type 6 is RGBA in PNG. The next two checks pin the encoder's layout: a single IDAT
    // chunk and filter 0 (none) on every row.
    EXPECT_EQ(d.colour_type, 6);
    EXPECT_EQ(d.idat_chunks, 1);
    EXPECT_EQ(d.row_filters, std::vector<int>(c.out_h, 0));
    // Nearest neighbour: output pixel (x, y) is source pixel (x*W/w, y*H/h).
    for (std::uint32_t y = 0; y < c.out_h; y += std::max<std::uint32_t>(c.out_h / 7, 1))
      for (std::uint32_t x = 0; x < c.out_w; x += std::max<std::uint32_t>(c.out_w / 5, 1)) {
        // The product is taken in 64 bits before dividing. For 3840 to 1280, x = 256 gives 256 *
        // 3840 / 1280 = 768. The loops sample a few rows and columns, with a step of at least 1 so
        // that tiny pictures still advance.
        const std::size_t sx = std::uint64_t{x} * c.w / c.out_w, sy = std::uint64_t{y} * c.h / c.out_h;
        ASSERT_EQ(0,
                  std::memcmp(d.rgba.data() + (std::size_t{y} * c.out_w + x) * 4, px.data() + (sy * c.w + sx) * 4, 4))
            << x << "," << y;
      }
  }
}

TEST(SnapshotPng, ShortOrEmptyBuffersAreRefused) {
  const auto refused =
      mc::McpStructuredError::new_error("CAPTURE_UNAVAILABLE", "invalid RGBA buffer dimensions", false, false);
  // One byte short of the 400 that 10x10 RGBA needs.
  const std::vector<std::uint8_t> px(4 * 10 * 10 - 1);
  EXPECT_EQ(mc::encode_downscaled_rgba_png(px, 10, 10, 0).error(), refused);
  EXPECT_EQ(mc::encode_downscaled_rgba_png(px, 0, 10, 0).error(), refused);
  EXPECT_EQ(mc::encode_downscaled_rgba_png(px, 10, 0, 0).error(), refused);
  // The byte count for these sides, about 2^66, does not fit in 64 bits, so a wrapped product must
  // not pass for a small one.
  EXPECT_EQ(mc::encode_downscaled_rgba_png(px, 0xFFFFFFFF, 0xFFFFFFFF, 320).error(), refused);
  // 10x9 needs 360 of the 399 bytes; the rest is ignored.
  EXPECT_TRUE(mc::encode_downscaled_rgba_png(px, 10, 9, 0)) << "a longer buffer is fine";
}

TEST(SnapshotRect, ParseOptionalCropRect) {
  // Arguments as the schema admits them: no region, or four integers kept by their low 32 bits.
  struct Case {
    // In the last row 4294967297 is 2^32 + 1 and keeps 1, while 2^64 - 1 keeps 0xFFFFFFFF. Unknown
    // keys inside the rectangle are ignored.
    json args;
    std::optional<CropRect> rect;
  } cases[] = {
      {json::object(), std::nullopt},
      {json::parse(R"({"rect":{"x":10,"y":20,"width":30,"height":40}})"), CropRect{10, 20, 30, 40}},
      {json::parse(R"({"rect":{"x":10,"y":20,"width":30,"height":40,"note":"extra"}})"), CropRect{10, 20, 30, 40}},
      {json::parse(R"({"rect":{"x":4294967297,"y":0,"width":18446744073709551615,"height":1}})"),
       CropRect{1, 0, 0xFFFFFFFF, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::parse_optional_crop_rect(c.args), c.rect) << c.args.dump();
}

TEST(SnapshotRect, Mappings) {
  using wevi_test::mcp_core::snapshot_of;
  const auto whole = snapshot_of(1280, 720, {0, 0, 2560, 1440}, 2560, 1440);
  EXPECT_EQ(mc::map_snapshot_rect_to_monitor(whole, {100, 50, 200, 100}), (CropRect{200, 100, 400, 200}));
  // The rectangle is cut to the snapshot before scaling: one column is left at 1279, which becomes
  // 2 monitor pixels at 2558, and the height of 720 becomes 1440.
  EXPECT_EQ(mc::map_snapshot_rect_to_monitor(whole, {1279, 0, 5000, 5000}), (CropRect{2558, 0, 2, 1440}));
  const auto region = snapshot_of(640, 360, {1000, 500, 1280, 720}, 2560, 1440);
  // The crop is shown at half size, so lengths double and the crop's own origin is added
  // afterwards.
  EXPECT_EQ(mc::map_snapshot_rect_to_monitor(region, {0, 0, 640, 360}), (CropRect{1000, 500, 1280, 720}));
  // A parent of 1920x1080, the monitor now 3840x2160: everything doubled, cut at the edge.
  const auto mapped =
      mc::map_snapshot_rect_to_monitor(snapshot_of(960, 540, {0, 0, 1920, 1080}, 1920, 1080), {900, 500, 100, 100});
  // 900 + 100 passes the 960 columns, leaving 60, or 120 on the monitor; 540 - 500 leaves 40 rows,
  // or 80. The result is in the recorded monitor's pixels, so a changed resolution needs the
  // rescale that follows.
  EXPECT_EQ(mapped, (CropRect{1800, 1000, 120, 80}));
  EXPECT_EQ(mc::rescale_crop_rect(mapped, {1920, 1080}, {3840, 2160}), (CropRect{3600, 2000, 240, 160}));
  EXPECT_EQ(mc::rescale_crop_rect({960, 540, 100, 100}, {1920, 1080}, {3840, 2160}), (CropRect{1920, 1080, 200, 200}));
  EXPECT_EQ(mc::rescale_crop_rect({1919, 1079, 1, 1}, {1920, 1080}, {640, 360}), (CropRect{639, 359, 1, 1}))
      << "round(1919/3) = 640 is cut to the last column";
  // At 32-bit extremes rounding would put the origin one past the monitor's last row.
  const auto huge = snapshot_of(16777215, 4294967295u, {676164246, 3170893822u, 1, 1}, 676164247, 3170893823u);
  // The row's share, 4294967040 / 4294967295, rounds to one whole row of this 1x1 crop, so the
  // origin has to be pulled back.
  EXPECT_EQ(mc::map_snapshot_rect_to_monitor(huge, {0, 4294967040u, 256, 256}),
            (CropRect{676164246, 3170893822u, 1, 1}));
  // The recorded rectangle is what the monitor can show: 3840 - 3000 = 840 columns and 2160 - 2000
  // = 160 rows.
  EXPECT_EQ(mc::recorded_crop_rect(CropRect{3000, 2000, 2000, 2000}, 3840, 2160), (CropRect{3000, 2000, 840, 160}));
  EXPECT_EQ(mc::recorded_crop_rect(std::nullopt, 3840, 2160), (CropRect{0, 0, 3840, 2160}));
  // An origin outside moves to the last pixel and an empty size becomes 1, so a recorded crop is
  // never empty.
  EXPECT_EQ(mc::recorded_crop_rect(CropRect{9000, 9000, 0, 0}, 3840, 2160), (CropRect{3839, 2159, 1, 1}));
}

TEST(SnapshotRect, MaxEdgeArgument) {
  struct Case {
    json args;
    std::uint32_t edge;
  } cases[] = {{json::object(), 1280},
               {json{{"max_edge", 320}}, 320},
               {json{{"max_edge", 640}}, 640},
               {json{{"max_edge", 2560}}, 2560}};
  // Without the argument the edge is 1280; given values come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(mc::snapshot_max_edge_arg(c.args), c.edge) << c.args.dump();
}

TEST(SnapshotFallback, WhichThumbnailFailuresTryTheLiveStream) {
  // The choice rests on the message text alone, so rewording one of these messages can change it.
  // Lost connections, timeouts, odd replies and "unsupported" in its several spellings go on to
  // the stream; refusals of permission and internal failures are final.
  struct Case {
    std::string text;
    bool live;
  } cases[] = {
      {"zivara RPC timed out", true},
      {"zivara connection closed while awaiting RPC", true},
      {"zivara connection closed", true},
      {"zivara peer disconnected", true},
      {"unexpected CaptureThumbnail reply: action_ok {}", true},
      {"thumbnail_unavailable: no live framebuffer available yet", true},
      {"unsupported: capture_thumbnail", true},
      {"capture: unsupported request", true},
      {"PLATFORM_CAP_UNSUPPORTED: capture_thumbnail is unsupported on this host", true},
      {"MCP_SCOPE_DENIED: screen capture is not granted", false},
      {"scope_denied: SCOPE_DENIED: desktop_view", false},
      {"internal: blocking job failed", false},
      {"PERM_MCP_DISABLED: MCP agents may not do this", false},
      {"rpc_waiters poisoned", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::thumbnail_failure_tries_live_stream(c.text), c.live) << c.text;
}

}  // namespace
