// Display modes through the backend on a fake xrandr, and the emergency stop
// giving the desktop back while every xrandr call hangs: each platform step
// ends at its own limit, so the whole stop stays within the sum of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/agent_host/backend.hpp"
#include "app/desktop_capture/capture.hpp"
#include "app/desktop_capture/cursor.hpp"
#include "app/desktop_host/tool_box.hpp"
#include "app/desktop_input/input_fixture.hpp"
#include "support/recording_desktop.hpp"

namespace {

namespace ah = wevi_zivara_app_lib::agent_host;
namespace pf = wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;

// The xrandr limits of the rig: ample for the quick fake on a busy machine, and what
// each hung call of the stop is cut off at.
constexpr auto kXrandrLimit = 5s;

constexpr const char* kListing =
    "Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+\n"
    "   1280x1024     60.02\n"
    "   1024x768      60.00\n";

constexpr const char* kSwitched =
    "Screen 0: minimum 320 x 200, current 1280 x 1024, maximum 16384 x 16384\n"
    "HDMI-1 connected primary 1280x1024+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00 +\n"
    "   1280x1024     60.02*\n"
    "   1024x768      60.00\n";

// A fake xrandr: "--query" prints the file "listing"; a mode switch to
// 1280x1024 makes the listing the switched one; while the file "hang" exists
// every call sleeps (its pid appended to "hung").
struct GiveBackLab {
  GiveBackLab() {
    wevi_test::write_file(box.file("listing"), kListing);
    wevi_test::write_file(box.file("switched"), kSwitched);
    const auto f = [&](const char* n) { return "'" + box.file(n).string() + "'"; };
    box.logging_script("xrandr", "if [ -e " + f("hang") + " ]; then echo $$ >> " + f("hung") +
                                     "; sleep 600; fi\n"
                                     "if [ \"$1\" = --query ]; then cat " +
                                     f("listing") +
                                     "; exit 0; fi\n"
                                     "case \"$*\" in *1280x1024*) cat " +
                                     f("switched") + " > " + f("listing") + ";; esac\nexit 0");
    env = box.env();
    env.set("DISPLAY", ":65003");  // never opened: the fake answers for the server
    desktop = std::make_unique<pf::LinuxDesktop>(env);
    desktop->program_times.xrandr_query = desktop->program_times.xrandr_change = kXrandrLimit;
    capture = std::make_unique<pf::ScreenCapture>(*desktop);
    input = std::make_unique<pf::LinuxInput>(*desktop, std::make_unique<wevi_test::NoUinput>(), &wheel);
    cursor = std::make_unique<pf::CursorTracker>(env, capture->cursor_in_video);
    auto o = wevi_test::host_options_over(env, *desktop, *capture, *input, *cursor);
    o.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
    backend = ah::LocalAgentHostBackend::create("host-g", "Desk", "linux", tmp.path() / "data" / "staging",
                                                std::nullopt, std::move(o));
  }
  wevi_test::TempDir tmp;
  wevi_test::ToolBox box;
  pf::HostEnv env;
  pf::WheelAccumulator wheel;
  std::unique_ptr<pf::LinuxDesktop> desktop;
  std::unique_ptr<pf::ScreenCapture> capture;
  std::unique_ptr<pf::LinuxInput> input;
  std::unique_ptr<pf::CursorTracker> cursor;
  std::shared_ptr<ah::LocalAgentHostBackend> backend;
};

TEST(GiveBack, DisplayModesAndAHangingXrandrDuringTheEmergencyStop) {
  GiveBackLab lab;
  auto& b = *lab.backend;
  const auto modes = b.list_display_modes("primary");
  ASSERT_TRUE(modes) << modes.error();
  ASSERT_TRUE(modes->current);
  EXPECT_EQ(modes->current->width, 1920u);
  EXPECT_EQ(modes->modes.size(), 3u);
  ASSERT_NE(b.start_lan_listener(0), 0);
  const auto applied = b.set_display_resolution("display-0", 1280, 1024);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->width, 1280u);
  EXPECT_FALSE(b.capture_target());

  wevi_test::write_file(lab.box.file("hang"), "");
  const auto t0 = std::chrono::steady_clock::now();
  b.emergency_stop("hanging display tools");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(b.shield_paused);
  // The restore was attempted (and cut off at its limit).
  const auto log = lab.box.log();
  EXPECT_NE(log.find("--mode 1920x1080"), std::string::npos) << log;
  // The stop lasts about one limit per call that hung.
  std::vector<int> hung;
  std::istringstream in(wevi_test::read_file(lab.box.file("hung")).value_or(""));
  for (int pid; in >> pid;) hung.push_back(pid);
  EXPECT_GE(hung.size(), 2u) << "the query of the outputs to light again and the restore";
  EXPECT_LT(took, static_cast<int>(hung.size()) * kXrandrLimit + 10s);
  // Every hung call was ended by its deadline.
  EXPECT_TRUE(wevi_test::wait_until(
      [&] { return std::none_of(hung.begin(), hung.end(), [](int pid) { return ::kill(pid, 0) == 0; }); }));
}

}  // namespace
