// The pure readers: xrandr listings, DRM mode lines, naming, fingerprints, mode scoring and the
// loginctl lock hint.
#include "app/desktop_host/monitor_parse.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host::platform;
using wevi_proto::DisplaySize;

constexpr const char* kTwoOutputs =
    "Screen 0: minimum 8 x 8, current 4480 x 1440, maximum 32767 x 32767\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+  50.00\n"
    "   1280x720      60.00\n"
    "DP-1 connected 2560x1440+1920+0 (normal left inverted right x axis y axis) 597mm x 336mm\n"
    "   2560x1440     59.95*+\n"
    "   1024x768      60.00\n"
    "DP-2 disconnected (normal left inverted right x axis y axis)\n";

TEST(XrandrMonitors, TwoOutputsAreNamedPlacedAndRated) {
  const auto m = parse_xrandr_monitors(kTwoOutputs);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "display-0");
  EXPECT_EQ(m[0].name, "Display 1 \u00b7 HDMI-1 (Primary)");
  EXPECT_EQ(m[0].stable_id, connector_stable_id("HDMI-1"));
  EXPECT_EQ(std::tuple(m[0].x, m[0].y, m[0].width, m[0].height, m[0].refresh_hz), std::tuple(0, 0, 1920u, 1080u, 60u));
  EXPECT_TRUE(m[0].is_primary);
  EXPECT_EQ(m[1].id, "display-1");
  EXPECT_EQ(m[1].name, "Display 2 \u00b7 DP-1");
  EXPECT_EQ(std::tuple(m[1].x, m[1].y, m[1].width, m[1].height, m[1].refresh_hz),
            std::tuple(1920, 0, 2560u, 1440u, 60u));
  EXPECT_FALSE(m[1].is_primary);
  EXPECT_FALSE(m[1].is_virtual);
}

TEST(XrandrMonitors, CurrentRateTable) {
  struct Case {
    const char* mode_line;
    std::uint32_t hz;
  };
  const Case cases[] = {
      {"   1920x1080 60.00 + 74.97*", 75}, {"   1920x1080 59.94 *", 60},      {"   1920x1080 165.00*+", 144},
      {"   1920x1080 24.00*", 30},         {"   1920x1080 60.00+ 50.00", 60},  // no mark: stays 60
      {"   1920x1080 10.0*", 60},          {"\t1920x1080 50.00 * 60.00", 50}, {"   1920x1080 * 60.00", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode_line);
    const auto m = parse_xrandr_monitors(std::string("HDMI-1 connected 1920x1080+0+0\n") + c.mode_line + "\n");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].refresh_hz, c.hz);
  }
}

TEST(XrandrMonitors, OrderingPrimaryVirtualAndDroppedOutputs) {
  // No primary mark: smallest x wins; VIRTUAL1 gets " (Virtual)" even as the primary one.
  auto m = parse_xrandr_monitors(
      "VIRTUAL1 connected 1024x768+0+0\n"
      "HDMI-2 connected 1920x1080+1024+0\n"
      "HDMI-3 connected (normal left inverted right x axis y axis)\n"  // on, no active mode
      "HDMI-4 connected 100x100+0+0\n");                               // too small a geometry
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "Display 1 \u00b7 VIRTUAL1 (Virtual)");
  EXPECT_TRUE(m[0].is_primary);
  EXPECT_TRUE(m[0].is_virtual);
  EXPECT_EQ(m[1].name, "Display 2 \u00b7 HDMI-2");
  // Same position: ordered by connector name; a Wevi_ mode in use marks the output virtual.
  m = parse_xrandr_monitors(
      "DP-9 connected 800x600+0+0\n   Wevi_800x600_60 59.86*\nDP-1 connected 800x600+0+0\n"
      "  1920x1080 60.00\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].name, "Display 1 \u00b7 DP-1 (Primary)");
  EXPECT_EQ(m[1].name, "Display 2 \u00b7 DP-9 (Virtual)");
  EXPECT_TRUE(m[1].is_virtual);
  // Verbose geometry with millimetres and negative offsets.
  m = parse_xrandr_monitors("eDP-1 connected 1920/344x1080/193-1920-10\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(std::tuple(m[0].width, m[0].height, m[0].x, m[0].y), std::tuple(1920u, 1080u, -1920, -10));
  // Xvfb's own listing.
  m = parse_xrandr_monitors("screen connected 1920x1080+0+0 0mm x 0mm\n   1920x1080      0.00* \n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].refresh_hz, 60u);
  EXPECT_TRUE(parse_xrandr_monitors("").empty());
}

TEST(XrandrModes, EntriesListDistinctModesAndTheCurrentOne) {
  std::string listing = kTwoOutputs;
  listing.append("VIRTUAL1 connected\n   640x480 60.00*\n   800x600 60\n   800x600 56\n");
  const auto e = parse_xrandr_output_modes(listing);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].connector, "HDMI-1");
  EXPECT_TRUE(e[0].is_primary);
  EXPECT_EQ(e[0].modes, (std::vector<DisplaySize>{{1920, 1080}, {1280, 720}}));
  EXPECT_EQ(e[0].current, (DisplaySize{1920, 1080}));
  EXPECT_EQ(e[1].modes, (std::vector<DisplaySize>{{2560, 1440}, {1024, 768}}));
  EXPECT_FALSE(e[1].is_primary);
  EXPECT_EQ(e[2].modes, (std::vector<DisplaySize>{{800, 600}}));
  EXPECT_EQ(e[2].current, (DisplaySize{640, 480}));
}

TEST(DrmModes, FirstUsableLineAndItsRate) {
  struct Case {
    const char* file;
    std::optional<std::uint32_t> w, h, hz;
  };
  const Case cases[] = {
      {"1920x1080\n1280x720\n", 1920, 1080, 60},      {"  2560x1440p144.0 \n", 2560, 1440, 144},
      {"1920x1080i@_50\n", 1920, 1080, 50},           {"300x200\n1024x768\n", 1024, 768, 60},
      {"3840x2160@240\n", 3840, 2160, 144},           {"garbage\nx\n", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto m = parse_drm_modes(c.file);
    ASSERT_EQ(m.has_value(), c.w.has_value());
    if (!m) continue;
    EXPECT_EQ(std::tuple(m->width, m->height, m->refresh_hz), std::tuple(*c.w, *c.h, *c.hz));
  }
  const auto laid = laid_out_drm_monitors({{"DP-1", {2560, 1440, 60}}, {"eDP-1", {1920, 1080, 60}}});
  ASSERT_EQ(laid.size(), 2u);
  EXPECT_EQ(laid[0].name, "Display 1 \u00b7 eDP-1 (Primary)");
  EXPECT_EQ(laid[1].name, "Display 2 \u00b7 DP-1");
  EXPECT_EQ(laid[1].x, 1920);
}

TEST(MonitorNames, ConnectorExtractionAndVirtualNames) {
  EXPECT_EQ(extract_connector_from_monitor_name("Display 1 \u00b7 X11 (Primary)"), std::nullopt);
  EXPECT_EQ(extract_connector_from_monitor_name("Display 1 \u00b7 Wayland (Primary)"), std::nullopt);
  EXPECT_EQ(extract_connector_from_monitor_name("Display 3 \u00b7 DP-2"), "DP-2");
  EXPECT_EQ(extract_connector_from_monitor_name("Display 2 \u00b7 HDMI-1 (Primary)"), "HDMI-1");
  EXPECT_EQ(extract_connector_from_monitor_name("HDMI-1"), std::nullopt);
  EXPECT_EQ(extract_connector_from_monitor_name("Display 1 \u00b7   "), std::nullopt);
  for (const char* v : {"VIRTUAL1", " virtual-2", "DUMMY0", "headless-1", "vkms-1"})
    EXPECT_TRUE(is_virtual_connector_name(v)) << v;
  for (const char* v : {"HDMI-1", "eDP-1", "X-VIRTUAL"}) EXPECT_FALSE(is_virtual_connector_name(v)) << v;
  EXPECT_EQ(connector_stable_id(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(connector_stable_id("a"), 0xaf63dc4c8601ec8cULL);  // the FNV-1a 64 reference value
}

TEST(ModeChoice, ScoresPickTheClosestShape) {
  const std::vector<DisplaySize> modes{{1920, 1080}, {1600, 900}, {1280, 1024}, {1024, 768}};
  EXPECT_EQ(choose_mode(modes, {1366, 768}), (DisplaySize{1600, 900}));
  EXPECT_NEAR(mode_score({1600, 900}, {1366, 768}), 0.16, 0.01);
  EXPECT_NEAR(mode_score({1920, 1080}, {1366, 768}), 0.34, 0.01);
  EXPECT_NEAR(mode_score({1024, 768}, {1366, 768}), 1.38, 0.01);
  EXPECT_NEAR(mode_score({1280, 1024}, {1366, 768}), 1.59, 0.01);
  EXPECT_EQ(choose_mode(modes, {1280, 1024}), (DisplaySize{1280, 1024}));
  EXPECT_EQ(choose_mode({}, {1234, 567}), (DisplaySize{1234, 567}));
  EXPECT_EQ(choose_mode({{800, 600}}, {1920, 1080}), (DisplaySize{800, 600}));
  EXPECT_EQ(choose_mode({{1024, 768}, {1024, 768}}, {1920, 1080}), (DisplaySize{1024, 768}));
}

TEST(Fingerprint, ChangesWithTopologyAndIsNeverZero) {
  auto m = parse_xrandr_monitors(kTwoOutputs);
  const std::uint64_t base = topology_fingerprint(m);
  EXPECT_NE(base, 0u);
  EXPECT_EQ(topology_fingerprint(m), base);
  m[1].x += 1;
  EXPECT_NE(topology_fingerprint(m), base);
  EXPECT_NE(topology_fingerprint({}), 0u);
  EXPECT_NE(topology_fingerprint({}), base);
}

TEST(LockedHint, LinesDecideInOrder) {
  struct Case {
    const char* text;
    std::optional<bool> locked;
  };
  const Case cases[] = {
      {"yes\n", true},
      {"YES", true},
      {"True\n", true},
      {"no", false},
      {"LockedHint=no\n", false},
      {"LockedHint=maybe", std::nullopt},
      {"LockedHint= yes ", true},
      {"\n  \nfalse\n", false},
      {"junk\nyes\n", true},
      {"", std::nullopt},
      {"lockedhint=yes", std::nullopt},
      {"LockedHint=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_loginctl_locked_hint(c.text), c.locked);
  }
}

TEST(PpmSize, HeaderAndCompletePixels) {
  EXPECT_EQ(parse_ppm_p6_size("P6\n# c\n2 1\n255\n" + std::string(6, '\0')), (DisplaySize{2, 1}));
  EXPECT_EQ(parse_ppm_p6_size("P6 2 1 255\n" + std::string(5, '\0')), std::nullopt);
  EXPECT_EQ(parse_ppm_p6_size("P3 2 1 255\n"), std::nullopt);
  EXPECT_EQ(parse_ppm_p6_size("P6 2 1 65535\n" + std::string(12, '\0')), (DisplaySize{2, 1}));
}

}  // namespace
