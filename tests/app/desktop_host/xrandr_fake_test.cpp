// Mode switching, restore, virtual displays and the blackout against a fake xrandr (fixture
// listings, argv log) with the real cvt; and a fake that never exits.
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/tool_box.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;
using wevi_proto::DisplaySize;

// A fake xrandr: "--query" prints the file "listing"; other calls are logged, fail when they
// equal the text of the file "fail", hang when they equal "hang", and a call equal to "swap"
// replaces the listing with "listing.after".
class FakeXrandr {
 public:
  explicit FakeXrandr(std::string_view listing, std::initializer_list<std::string_view> real = {}) : box(real) {
    set_listing(listing);
    const auto f = [&](const char* n) { return "'" + box.file(n).string() + "'"; };
    box.logging_script("xrandr", "if [ \"$1\" = --query ]; then cat " + f("listing") +
                                     "; exit 0; fi\n"
                                     "if [ \"$*\" = \"$(cat " +
                                     f("swap") + " 2>/dev/null)\" ]; then cat " + f("listing.after") + " > " +
                                     f("listing") +
                                     "; fi\n"
                                     "if [ \"$*\" = \"$(cat " +
                                     f("hang") + " 2>/dev/null)\" ]; then echo $$ > " + f("hang.pid") +
                                     "; sleep 600; fi\n"
                                     "if [ \"$*\" = \"$(cat " +
                                     f("fail") + " 2>/dev/null)\" ]; then exit 1; fi\nexit 0");
    env = box.env();
    env.set("DISPLAY", ":65002");  // never opened: the fake answers for the server
  }
  void set_listing(std::string_view l) const { wevi_test::write_file(box.file("listing"), l); }
  void on(const char* which, std::string_view call) const { wevi_test::write_file(box.file(which), call); }
  // The logged calls other than the queries.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    std::istringstream in(box.log());
    for (std::string line; std::getline(in, line);)
      if (line != "xrandr --query") out.push_back(line);
    return out;
  }

  wevi_test::ToolBox box;
  HostEnv env;
};

std::size_t split_count(const std::string& s) {
  std::istringstream in(s);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

constexpr const char* kLaptop =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+\n"
    "   1600x900      60.00\n"
    "   1280x1024     60.02\n"
    "   1024x768      60.00\n"
    "   640x480       59.94\n"
    "DP-1 disconnected (normal left inverted right x axis y axis)\n";

std::string laptop_with_current(std::string_view mode) {
  std::string l = kLaptop;
  l.replace(l.find("60.00*+"), 7, "60.00 +");
  const std::size_t at = l.find(std::string("   ") + std::string(mode) + " ");
  const std::size_t end = l.find('\n', at);
  l.insert(end, "*");
  return l;
}

TEST(DisplayModes, SwitchScoresSavesAndRestores) {
  FakeXrandr x(kLaptop);
  LinuxDesktop d(x.env);
  d.program_times = wevi_test::generous_program_times();
  const auto monitors = d.list_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const DesktopMonitorInfo hdmi = monitors[0];

  auto listing = d.list_monitor_display_modes(hdmi);
  EXPECT_EQ(listing.current, (DisplaySize{1920, 1080}));
  EXPECT_EQ(listing.native, (DisplaySize{1920, 1080}));
  ASSERT_EQ(listing.options.size(), 4u);  // 640x480 is below 800 x 600
  EXPECT_TRUE(listing.options[0].is_native);

  EXPECT_EQ(d.set_monitor_display_resolution(hdmi, 1366, 768), (DisplaySize{1600, 900}));
  x.set_listing(laptop_with_current("1600x900"));
  listing = d.list_monitor_display_modes(hdmi);
  EXPECT_EQ(listing.current, (DisplaySize{1600, 900}));
  EXPECT_EQ(listing.native, (DisplaySize{1920, 1080}));
  EXPECT_EQ(listing.options.front(), (wevi_proto::DisplayResolutionOption{1920, 1080, true}));
  EXPECT_EQ(d.set_monitor_display_resolution(hdmi, 1280, 1024), (DisplaySize{1280, 1024}));
  x.set_listing(laptop_with_current("1280x1024"));
  d.restore_all_display_resolutions();
  EXPECT_EQ(x.changes(), (std::vector<std::string>{"xrandr --output HDMI-1 --mode 1600x900",
                                                   "xrandr --output HDMI-1 --mode 1280x1024",
                                                   "xrandr --output HDMI-1 --mode 1920x1080"}));
  // Nothing saved any more: a second restore changes nothing.
  d.restore_all_display_resolutions();
  EXPECT_EQ(x.changes().size(), 3u);
}

TEST(DisplayModes, ZeroSizeRestoresOneOutput) {
  FakeXrandr x(kLaptop);
  LinuxDesktop d(x.env);
  d.program_times = wevi_test::generous_program_times();
  const DesktopMonitorInfo hdmi = d.list_monitors().at(0);
  EXPECT_EQ(d.set_monitor_display_resolution(hdmi, 0, 0), (DisplaySize{1920, 1080}));  // nothing saved: current
  EXPECT_EQ(d.set_monitor_display_resolution(hdmi, 1024, 768), (DisplaySize{1024, 768}));
  x.set_listing(laptop_with_current("1024x768"));
  EXPECT_EQ(d.set_monitor_display_resolution(hdmi, 0, 768), (DisplaySize{1920, 1080}));
  d.restore_all_display_resolutions();  // the saved entry went with the single restore
  EXPECT_EQ(x.changes(), (std::vector<std::string>{"xrandr --output HDMI-1 --mode 1920x1080",
                                                   "xrandr --output HDMI-1 --mode 1024x768",
                                                   "xrandr --output HDMI-1 --mode 1920x1080"}));
}

TEST(DisplayModes, FailuresHaveTheirTexts) {
  FakeXrandr x(kLaptop);
  LinuxDesktop d(x.env);
  d.program_times = wevi_test::generous_program_times();
  const DesktopMonitorInfo hdmi = d.list_monitors().at(0);
  x.on("fail", "--output HDMI-1 --mode 1600x900");
  EXPECT_EQ(d.set_monitor_display_resolution(hdmi, 1600, 900),
            std::unexpected<std::string>("xrandr 不支持切换至 1600×900"));
  x.on("fail", "--output HDMI-1 --mode 1920x1080");
  EXPECT_EQ(d.set_monitor_display_resolution(hdmi, 0, 0),
            std::unexpected<std::string>("xrandr 恢复分辨率 1920x1080 失败"));
  x.set_listing("");
  EXPECT_EQ(d.set_monitor_display_resolution(hdmi, 800, 600),
            std::unexpected<std::string>("当前系统暂不支持远程切换物理屏幕分辨率"));
  // Without xrandr's answer the listing falls back to the monitor's own size.
  const auto listing = d.list_monitor_display_modes(hdmi);
  EXPECT_EQ(listing.options, (std::vector<wevi_proto::DisplayResolutionOption>{{1920, 1080, true}}));
}

TEST(DisplayModes, NeverExitingXrandrDelaysARestoreOnlyByTheLimitAndIsKilled) {
  FakeXrandr x(kLaptop);
  LinuxDesktop d(x.env);
  d.program_times = wevi_test::generous_program_times();
  d.program_times.xrandr_change = kXrandrChangeTimeout;  // the product's limit, which the hang meets
  const DesktopMonitorInfo hdmi = d.list_monitors().at(0);
  ASSERT_TRUE(d.set_monitor_display_resolution(hdmi, 1024, 768));
  x.on("hang", "--output HDMI-1 --mode 1920x1080");
  const auto start = std::chrono::steady_clock::now();
  d.restore_all_display_resolutions();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kXrandrChangeTimeout);
  EXPECT_LT(took, kXrandrChangeTimeout + 15s);
  pid_t pid = 0;
  std::istringstream(wevi_test::read_file(x.box.file("hang.pid")).value_or("0")) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wevi_test::wait_until([&] { return ::kill(pid, 0) != 0; }));
  // The switch lock is free again at once.
  x.on("hang", "");
  EXPECT_TRUE(d.set_monitor_display_resolution(hdmi, 1024, 768));
}

constexpr const char* kWithVirtual =
    "eDP-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 344mm x 193mm\n"
    "   1920x1080     60.00*+\n"
    "HDMI-1 disconnected (normal left inverted right x axis y axis)\n"
    "VIRTUAL1 disconnected (normal left inverted right x axis y axis)\n";

TEST(VirtualDisplays, CreateUsesCvtAndTheFreeVirtualOutputBesideTheFirstMonitor) {
  FakeXrandr x(kWithVirtual, {"cvt"});
  wevi_test::write_file(x.box.file("listing.after"),
                        "eDP-1 connected primary 1920x1080+0+0 (normal) 344mm x 193mm\n   1920x1080 60.00*+\n"
                        "HDMI-1 disconnected (normal)\nVIRTUAL1 connected 800x600+1920+0 (normal) 0mm x 0mm\n"
                        "   Wevi_800x600_144 143.9*\n");
  x.on("swap", "--output VIRTUAL1 --mode Wevi_800x600_144 --right-of eDP-1");
  LinuxDesktop d(x.env);
  d.program_times = wevi_test::generous_program_times();
  const auto id = d.create_virtual_display(640, 480, 200);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "display-1");
  const auto monitors = d.list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[1].name, "Display 2 \u00b7 VIRTUAL1 (Virtual)");
  const auto calls = x.changes();
  ASSERT_EQ(calls.size(), 3u);
  // The timings are cvt's own (pixel clock, eight timings, sync flags).
  EXPECT_TRUE(calls[0].starts_with("xrandr --newmode Wevi_800x600_144 ")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("-hsync +vsync")) << calls[0];
  EXPECT_EQ(split_count(calls[0]), 3u + 1 + 8 + 2);
  EXPECT_EQ(calls[1], "xrandr --addmode VIRTUAL1 Wevi_800x600_144");
  EXPECT_EQ(calls[2], "xrandr --output VIRTUAL1 --mode Wevi_800x600_144 --right-of eDP-1");
  d.remove_virtual_display();
  EXPECT_EQ(x.changes().back(), "xrandr --output VIRTUAL1 --off");
}

TEST(VirtualDisplays, ClampsAnchorsAndRefusals) {
  {
    FakeXrandr x(kWithVirtual, {"cvt"});
    LinuxDesktop d(x.env);
    d.program_times = wevi_test::generous_program_times();
    ASSERT_TRUE(d.create_virtual_display(5120, 2880, 10));
    ASSERT_TRUE(d.create_virtual_display(5120, 2880, 10));
    d.remove_virtual_display();
    const auto calls = x.changes();
    EXPECT_EQ(calls.at(1), "xrandr --addmode VIRTUAL1 Wevi_3840x2160_30");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "xrandr --output VIRTUAL1 --off"), 1);
    EXPECT_EQ(calls.back(), "xrandr --output VIRTUAL1 --off");
    d.remove_virtual_display();  // empty: no command
    EXPECT_EQ(x.changes().size(), calls.size());
  }
  {
    // The virtual output listed first: no anchor before it.
    FakeXrandr x("VIRTUAL1 disconnected (normal)\neDP-1 connected primary 1920x1080+0+0 (normal)\n");
    LinuxDesktop d(x.env);
    d.program_times = wevi_test::generous_program_times();
    ASSERT_TRUE(d.create_virtual_display(1024, 768, 60));
    EXPECT_EQ(x.changes().back(), "xrandr --output VIRTUAL1 --mode Wevi_1024x768_60");
    // Without cvt there is no --newmode, and a failing switch-on is reported.
    x.on("fail", "--output VIRTUAL1 --mode Wevi_1024x768_60");
    EXPECT_EQ(d.create_virtual_display(1024, 768, 60),
              std::unexpected<std::string>("VIRTUAL_DISPLAY_ENABLE_FAILED: failed to enable virtual output VIRTUAL1"));
  }
  {
    FakeXrandr x("eDP-1 connected primary 1920x1080+0+0 (normal)\nVIRTUAL1 connected 800x600+1920+0 (normal)\n");
    LinuxDesktop d(x.env);
    d.program_times = wevi_test::generous_program_times();
    EXPECT_EQ(d.create_virtual_display(1024, 768, 60),
              std::unexpected<std::string>(
                  "VIRTUAL_DISPLAY_NO_FREE_OUTPUT: no disconnected VIRTUAL output exposed by X11 driver"));
  }
  {
    FakeXrandr x("");
    LinuxDesktop d(x.env);
    d.program_times = wevi_test::generous_program_times();
    EXPECT_EQ(d.create_virtual_display(1024, 768, 60),
              std::unexpected<std::string>("CAPABILITY_UNSUPPORTED: Linux desktop screen capture is inactive"));
  }
}

constexpr const char* kTwoPorts =
    "HDMI-1 connected primary 1920x1080+0+0 (normal)\n   1920x1080 60.00*+\nDP-1 disconnected (normal)\n"
    "DP-2 connected 1280x1024+1920+0 (normal)\n   1280x1024 60.02*+\n";

TEST(Blackout, DimsConnectedOutputsAndLightsWhatItDimmed) {
  FakeXrandr x(kTwoPorts);
  LinuxDesktop d(x.env);
  d.program_times = wevi_test::generous_program_times();
  EXPECT_EQ(d.set_privacy_blackout(false), 2u);  // nothing noted yet: every connected output
  EXPECT_EQ(x.changes(), (std::vector<std::string>{"xrandr --output HDMI-1 --brightness 1.0",
                                                   "xrandr --output DP-2 --brightness 1.0"}));
  std::filesystem::remove(x.box.log_path());
  x.on("fail", "--output DP-2 --brightness 0.0");
  EXPECT_EQ(d.set_privacy_blackout(true), 1u);  // DP-2 refused: not noted
  x.on("fail", "");
  EXPECT_EQ(d.set_privacy_blackout(true), 2u);
  x.set_listing("HDMI-1 connected primary 1920x1080+0+0 (normal)\n");
  EXPECT_EQ(d.set_privacy_blackout(false), 2u);  // what the second blackout noted
  EXPECT_EQ(x.changes(), (std::vector<std::string>{
                             "xrandr --output HDMI-1 --brightness 0.0", "xrandr --output DP-2 --brightness 0.0",
                             "xrandr --output HDMI-1 --brightness 0.0", "xrandr --output DP-2 --brightness 0.0",
                             "xrandr --output HDMI-1 --brightness 1.0", "xrandr --output DP-2 --brightness 1.0"}));
}

TEST(Blackout, NothingWithoutX11OrMonitors) {
  FakeXrandr x(kTwoPorts);
  HostEnv wayland = x.env;
  wayland.set("DISPLAY", std::nullopt);
  wayland.set("WAYLAND_DISPLAY", "wayland-0");
  LinuxDesktop w(wayland);
  EXPECT_EQ(w.set_privacy_blackout(true), 0u);
  EXPECT_EQ(w.set_privacy_blackout(false), 0u);
  EXPECT_EQ(x.box.log(), "");
  x.set_listing("");
  LinuxDesktop d(x.env);
  d.program_times = wevi_test::generous_program_times();
  EXPECT_EQ(d.set_privacy_blackout(true), 0u);
  EXPECT_TRUE(x.changes().empty());
}

}  // namespace
