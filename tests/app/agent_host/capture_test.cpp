// The backend's frames over a real capture of a private Xvfb: a poll after the capture
// thread went idle (nobody polled for a while, the backend's own idle stop not reached)
// shows the screen as it is now, not the last frame from before.
#include <gtest/gtest.h>

#include "app/agent_host/backend.hpp"
#include "app/desktop_capture/capture.hpp"
#include "app/desktop_capture/cursor.hpp"
#include "app/desktop_host/tool_box.hpp"
#include "app/desktop_input/input_fixture.hpp"
#include "support/recording_desktop.hpp"
#include "support/test_screen.hpp"

namespace {

namespace ah = wevi_zivara_app_lib::agent_host;
namespace pf = wevi_zivara_app_lib::desktop_host::platform;

constexpr wevi_test::Rgb kRed{0xcc, 0x22, 0x11};

// Whether the frame's first pixel has this colour.
bool starts_with_colour(const std::optional<wevi_zivara::server::HostRgbaFrame>& f, wevi_test::Rgb c) {
  if (!f || !f->pixels || f->pixels->size() < 4) return false;
  const auto& p = *f->pixels;
  return p[0] == c.r && p[1] == c.g && p[2] == c.b;
}

TEST(CaptureAfterIdle, APollRestartsTheIdleCaptureThread) {
  auto screen = wevi_test::TestScreen::start();
  ASSERT_TRUE(screen) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  ASSERT_TRUE(screen->solid());
  wevi_test::TempDir tmp;
  wevi_test::ToolBox box;
  pf::HostEnv env = box.env();
  env.set("DISPLAY", screen->display());
  pf::LinuxDesktop desktop(env);
  pf::ScreenCapture capture(desktop);
  pf::WheelAccumulator wheel;
  pf::LinuxInput input(desktop, std::make_unique<wevi_test::NoUinput>(), &wheel);
  pf::CursorTracker cursor(env, capture.cursor_in_video);
  // The backend's clock stands still, so its own idle stop of the capture never comes.
  wevi_zivara::rt::ManualClock clock;
  auto o = wevi_test::host_options_over(env, desktop, capture, input, cursor);
  o.clock = &clock;
  o.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
  auto backend = ah::LocalAgentHostBackend::create("host-c", "Desk", "linux", tmp.path() / "data" / "staging",
                                                   std::nullopt, std::move(o));
  backend->shield_paused = false;  // as a started listener leaves it

  ASSERT_TRUE(wevi_test::wait_until(
      [&] { return starts_with_colour(backend->latest_rgba_frame("display-0"), wevi_test::kSnapshotBlue); }));
  ASSERT_TRUE(wevi_test::wait_until([&] { return !capture.active(); })) << "the thread idles without polls";
  ASSERT_TRUE(screen->solid(kRed));
  EXPECT_TRUE(wevi_test::wait_until([&] { return starts_with_colour(backend->latest_rgba_frame("display-0"), kRed); }))
      << "the polls kept getting the frame from before the idle";
}

}  // namespace
