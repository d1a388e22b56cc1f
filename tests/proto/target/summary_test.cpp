// Target summaries, the [width,height] size form, display mode options and
// the host's option list.
#include "proto/target/summary.hpp"

#include "proto/target/display_modes.hpp"
#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

ZivaraTargetSummary desktop_summary() {
  ZivaraTargetSummary s;
  s.id = "display-0";
  s.name = "Display 1 · HDMI-1 (Primary)";
  s.status = "online";
  s.resolution = {1920, 1080};
  s.refresh_rate = 60;
  s.capabilities = TargetCapabilities::for_desktop_host(ZivaraNodeKind::LinuxDesktop, 1, 60);
  return s;
}

const std::string kCaps = json::write_text(desktop_summary().capabilities);
const Obj kSummary = {{"id", R"("display-0")"},      {"name", R"("Display 1")"}, {"status", R"("online")"},
                      {"resolution", "[1920,1080]"}, {"refresh_rate", "60"},     {"android_api", "null"},
                      {"capabilities", kCaps}};

TEST(ZivaraTargetSummary, AbsentApiIsNullAbsentBatteryLeftOut) {
  const ZivaraTargetSummary s = desktop_summary();
  const std::string text = json::write_text(s);
  EXPECT_TRUE(text.starts_with(
      R"x({"id":"display-0","name":"Display 1 · HDMI-1 (Primary)","status":"online","resolution":[1920,1080],)x"
      R"("refresh_rate":60,"android_api":null,"capabilities":{"node_kind":"linux_desktop",)"))
      << text;
  EXPECT_TRUE(text.ends_with("}}")) << text;
  EXPECT_EQ(text.find("battery_percent"), std::string::npos);
  expect_round_trips(s);

  ZivaraTargetSummary phone = s;
  phone.android_api = 34;
  phone.battery_percent = 87;
  EXPECT_TRUE(json::write_text(phone).ends_with(R"(,"battery_percent":87})"));
  EXPECT_NE(json::write_text(phone).find(R"("android_api":34,)"), std::string::npos);
  expect_round_trips(phone);
  EXPECT_TRUE(json::debug_text(phone).starts_with(
      R"x(ZivaraTargetSummary { id: "display-0", name: "Display 1 · HDMI-1 (Primary)", status: "online", )x"
      R"(resolution: (1920, 1080), refresh_rate: 60, android_api: Some(34), capabilities: TargetCapabilities {)"));
  EXPECT_TRUE(json::debug_text(phone).ends_with(", battery_percent: Some(87) }"));
}

TEST(ZivaraTargetSummary, ReaderTable) {
  expect_outcomes<ZivaraTargetSummary>({
      {kSummary.text(), "ok"},
      {kSummary.set("battery_percent", "null").text(), "ok"},
      {kSummary.drop("android_api").text(), "ok"},
      {kSummary.set("zzz", R"([{"x":1}])").text(), "ok"},
      {kSummary.drop("resolution").drop("capabilities").text(), "missing field `resolution`"},
      {kSummary.drop("capabilities").text(), "missing field `capabilities`"},
      {kSummary.add("android_api", "30").text(), "duplicate field `android_api`"},
      {kSummary.set("resolution", "[1920]").text(), "invalid length 1, expected a tuple of size 2"},
      {kSummary.set("resolution", "[]").text(), "invalid length 0, expected a tuple of size 2"},
      {kSummary.set("resolution", "[1920,1080,1]").text(), "trailing characters"},
      {kSummary.set("resolution", R"("1920x1080")").text(),
       "invalid type: string \"1920x1080\", expected a tuple of size 2"},
      {kSummary.set("resolution", R"({"width":1,"height":2})").text(), "invalid type: map, expected a tuple of size 2"},
      {kSummary.set("resolution", "[1920,-1]").text(), "invalid value: integer `-1`, expected u32"},
      {kSummary.set("resolution", "[4294967296,1]").text(), "invalid value: integer `4294967296`, expected u32"},
      {kSummary.set("battery_percent", "255").text(), "ok"},
      {kSummary.set("battery_percent", "256").text(), "invalid value: integer `256`, expected u8"},
      {kSummary.set("battery_percent", "-1").text(), "invalid value: integer `-1`, expected u8"},
      {kSummary.set("refresh_rate", "59.94").text(), "invalid type: floating point `59.94`, expected u32"},
      {kSummary.array(7), "ok"},
      {kSummary.array(6), "invalid length 6, expected struct ZivaraTargetSummary with 8 elements"},
      {"[]", "invalid length 0, expected struct ZivaraTargetSummary with 8 elements"},
      {"false", "invalid type: boolean `false`, expected struct ZivaraTargetSummary"},
  });
  auto s = read_both<ZivaraTargetSummary>(kSummary.text());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->resolution, (DisplaySize{1920, 1080}));
  EXPECT_EQ(read_both<ZivaraTargetSummary>(kSummary.array(7)), *s);
  EXPECT_EQ(read_both<ZivaraTargetSummary>(kSummary.set("battery_percent", "null").text()), *s);
  // A list fails as a whole when one element fails.
  EXPECT_EQ(outcome<std::vector<ZivaraTargetSummary>>("[" + kSummary.text() + "," + kSummary.drop("id").text() + "]"),
            "missing field `id`");
}

TEST(DisplayResolutionOption, Forms) {
  expect_outcomes<DisplayResolutionOption>({
      {R"({"width":1280,"height":720})", "ok"},
      {R"({"width":1280,"height":720,"is_native":null})", "invalid type: null, expected a boolean"},
      {R"({"is_native":true})", "missing field `width`"},
      {R"({"width":1})", "missing field `height`"},
      {R"({"width":1,"height":2,"width":3})", "duplicate field `width`"},
      {"[1280]", "invalid length 1, expected struct DisplayResolutionOption with 3 elements"},
      {"[1280,720,true,1]", "trailing characters"},
      {"\"1280x720\"", "invalid type: string \"1280x720\", expected struct DisplayResolutionOption"},
  });
  EXPECT_EQ(read_both<DisplayResolutionOption>("[1280,720]"), (DisplayResolutionOption{1280, 720, false}));
  EXPECT_EQ(read_both<DisplayResolutionOption>("[1280,720,true]"), (DisplayResolutionOption{1280, 720, true}));
  EXPECT_EQ(json::write_text(DisplayResolutionOption{1280, 720, false}),
            R"({"width":1280,"height":720,"is_native":false})");
  expect_round_trips(DisplayResolutionOption{3840, 2160, true});
}

std::string describe(const std::vector<DisplayResolutionOption>& options) {
  std::string out;
  for (const auto& o : options)
    out += std::to_string(o.width) + "x" + std::to_string(o.height) + (o.is_native ? "*" : "") + " ";
  return out;
}

TEST(DisplayResolutionOptions, FilterSortAndNativeMark) {
  struct Row {
    std::vector<DisplaySize> offered;
    DisplaySize current, original;
    std::string expected;
  };
  const Row rows[] = {
      // Offered sizes below 800 x 600 are dropped; repeats once; largest area first.
      {{{1280, 720}, {640, 480}, {1920, 1080}, {800, 600}, {1280, 720}, {799, 2000}, {2000, 599}},
       {1920, 1080},
       {1920, 1080},
       "1920x1080* 1280x720 800x600 "},
      // The original size is listed (marked) at its place by area though not offered.
      {{{1920, 1080}, {1280, 720}}, {1920, 1080}, {1600, 900}, "1920x1080 1600x900* 1280x720 "},
      // Current and original are listed whatever their size.
      {{{1920, 1080}}, {640, 480}, {320, 240}, "1920x1080 640x480 320x240* "},
      // Equal areas keep their order of arrival.
      {{{1200, 800}, {800, 1200}, {960, 1000}}, {960, 1000}, {960, 1000}, "1200x800 800x1200 960x1000* "},
      // Unreadable modes: the single current size, marked native.
      {{}, {1024, 768}, {1024, 768}, "1024x768* "},
  };
  for (const Row& r : rows)
    EXPECT_EQ(describe(display_resolution_options(r.offered, r.current, r.original)), r.expected);
}

TEST(DisplayResolutionOptions, CutToFortyKeepsCurrentAndOriginal) {
  std::vector<DisplaySize> offered;
  for (std::uint32_t i = 0; i < 50; ++i) offered.push_back({1000 + 10 * i, 1000});  // largest last
  auto options = display_resolution_options(offered, {1490, 1000}, {1490, 1000});
  ASSERT_EQ(options.size(), 40u);
  EXPECT_EQ(options.front(), (DisplayResolutionOption{1490, 1000, true}));
  EXPECT_EQ(options.back(), (DisplayResolutionOption{1100, 1000, false}));

  // The current and the original sizes have the smallest areas of all, yet
  // stay listed; the other entries make up the rest of the forty.
  options = display_resolution_options(offered, {1000, 1000}, {1010, 1000});
  ASSERT_EQ(options.size(), 40u);
  EXPECT_EQ(options[0].width, 1490u);
  EXPECT_EQ(options[37].width, 1120u);
  EXPECT_EQ(options[38], (DisplayResolutionOption{1010, 1000, true}));
  EXPECT_EQ(options[39], (DisplayResolutionOption{1000, 1000, false}));

  // Neither among the offered sizes, and both small.
  options = display_resolution_options(offered, {640, 480}, {800, 500});
  ASSERT_EQ(options.size(), 40u);
  EXPECT_EQ(options[37].width, 1120u);
  EXPECT_EQ(options[38], (DisplayResolutionOption{800, 500, true}));
  EXPECT_EQ(options[39], (DisplayResolutionOption{640, 480, false}));
}

}  // namespace
}  // namespace wevi_proto::test
