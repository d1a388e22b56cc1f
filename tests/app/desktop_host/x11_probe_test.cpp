// The permission probe and the X11 monitor sources against a real Xvfb, the hint texts, and a
// killed X server that must not end the process.
#include <atomic>
#include <thread>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/tool_box.hpp"
#include "app/desktop_host/x11_lib.hpp"
#include "support/lsan_x11.hpp"
#include "support/trace_recorder.hpp"
#include "support/x11_cut_proxy.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;

constexpr std::string_view kWarning = "message=Linux desktop GUI input control unavailable";

std::unique_ptr<wevi_test::Xvfb> start_xvfb() {
  auto x = wevi_test::Xvfb::start();
  if (!x) ADD_FAILURE() << "Xvfb did not start: " << wevi_test::Xvfb::why();
  return x;
}

TEST(PermissionProbe, XvfbGrantsCaptureAndXTestInput) {
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  wevi_test::ToolBox box;
  HostEnv env = box.env();
  env.set("DISPLAY", "  " + x->display() + " ");
  LinuxDesktop desktop(env);
  wevi_test::TraceRecorder::get().take();
  const DesktopPermissionStatus s = desktop.permission_status();
  EXPECT_TRUE(s.supported);
  EXPECT_TRUE(s.screen_capture_granted);
  EXPECT_TRUE(s.input_control_granted);  // XTest only: no uinput device, no xdotool
  EXPECT_EQ(s.platform, "linux");
  EXPECT_TRUE(s.firewall_ready);
  EXPECT_EQ(s.is_elevated, ::geteuid() == 0);
  EXPECT_TRUE(wevi_test::TraceRecorder::get().take().empty());
  EXPECT_TRUE(desktop.request_permission("input"));
  EXPECT_TRUE(desktop.request_permission("camera"));
  EXPECT_EQ(permission_status_json(s),
            std::string(R"({"supported":true,"platform":"linux","screen_capture_granted":true,)") +
                R"("input_control_granted":true,"is_elevated":)" + (s.is_elevated ? "true" : "false") +
                R"(,"firewall_ready":true})");
}

TEST(PermissionProbe, HeadlessIsUnsupportedWithTheHeadlessHint) {
  wevi_test::ToolBox box;
  LinuxDesktop desktop(box.env());
  wevi_test::TraceRecorder::get().take();
  const DesktopPermissionStatus s = desktop.permission_status();
  EXPECT_FALSE(s.supported);
  EXPECT_FALSE(s.screen_capture_granted);
  EXPECT_FALSE(s.input_control_granted);
  EXPECT_FALSE(desktop.request_permission("screen"));
  EXPECT_EQ(desktop.build_linux_permission_hint(false),
            "Headless Linux environment detected (neither DISPLAY nor WAYLAND_DISPLAY is set); Zivara Terminal and "
            "File Transfer remain active");
  EXPECT_TRUE(wevi_test::TraceRecorder::get().take().empty());
}

TEST(PermissionProbe, InputWarningIsLoggedOncePerStretchOfUnavailability) {
  wevi_test::ToolBox box;
  HostEnv env = box.env();
  env.set("DISPLAY", ":65000");  // no such server
  LinuxDesktop desktop(env);
  wevi_test::TraceRecorder::get().take();
  DesktopPermissionStatus s = desktop.permission_status();
  EXPECT_TRUE(s.supported);
  EXPECT_FALSE(s.screen_capture_granted);
  EXPECT_FALSE(s.input_control_granted);  // no uinput device at the given path
  auto logged = wevi_test::TraceRecorder::get().take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(kPlatformTarget), std::string::npos);
  EXPECT_NE(logged[0].find(kWarning), std::string::npos);
  EXPECT_NE(logged[0].find("hint=X11 session missing permissions/tools: install libX11.so.6 (libx11-6); install "
                           "libXtst.so.6 (libxtst6), grant /dev/uinput access (`sudo usermod -aG input $USER` and "
                           "re-login), or install xdotool (ensure XAUTHORITY / DISPLAY grants local X11 access)"),
            std::string::npos);
  desktop.permission_status();
  EXPECT_TRUE(wevi_test::TraceRecorder::get().take().empty());
  // A command-line tool makes input available and re-arms the warning.
  box.script("xdotool", "exit 0");
  EXPECT_TRUE(desktop.permission_status().input_control_granted);
  std::filesystem::remove(box.bin() / "xdotool");
  desktop.permission_status();
  EXPECT_EQ(wevi_test::TraceRecorder::get().take().size(), 1u);
  // An openable uinput device counts as input control.
  std::filesystem::create_directories(box.root() / "dev");
  wevi_test::write_file(box.root() / "dev" / "uinput", "");
  EXPECT_TRUE(desktop.permission_status().input_control_granted);
}

TEST(PermissionProbe, HintTexts) {
  struct Case {
    std::vector<std::string> vars;
    bool capture;
    const char* hint;
  };
  const Case cases[] = {
      {{"DISPLAY=:1"},
       true,
       "X11 session missing permissions/tools: install libXtst.so.6 (libxtst6), grant /dev/uinput access (`sudo "
       "usermod -aG input $USER` and re-login), or install xdotool (ensure XAUTHORITY / DISPLAY grants local X11 "
       "access)"},
      {{"WAYLAND_DISPLAY=wayland-0"},
       false,
       "Wayland session missing permissions/tools: install grim (Wayland screen capture); grant /dev/uinput access "
       "via `sudo usermod -aG input $USER` (then re-login) or install ydotool"},
      {{"WAYLAND_DISPLAY=wayland-0", "DISPLAY=:1", "XDG_SESSION_TYPE=wayland"},
       false,
       "Wayland session missing permissions/tools: install libX11.so.6 or grim (screen capture); grant /dev/uinput "
       "access via `sudo usermod -aG input $USER` (then re-login) or install ydotool"},
      {{"WAYLAND_DISPLAY=wayland-0"},
       true,
       "Wayland session missing permissions/tools: grant /dev/uinput access via `sudo usermod -aG input $USER` "
       "(then re-login) or install ydotool"},
  };
  for (const Case& c : cases) {
    HostEnv env;
    env.variables = c.vars;
    EXPECT_EQ(LinuxDesktop(env).build_linux_permission_hint(c.capture), c.hint);
  }
}

TEST(PermissionProbe, GrimWithoutWaylandDisplayGrantsNoCapture) {
  wevi_test::ToolBox box;
  box.script("grim", "exit 0");
  HostEnv env = box.env();
  env.set("DISPLAY", std::string_view("\0:1", 3));  // a NUL byte: no connection, no Xlib call
  EXPECT_EQ(open_x11_display(env), nullptr);
  env.set("DISPLAY", ":65001");
  EXPECT_FALSE(LinuxDesktop(env).permission_status().screen_capture_granted);
  env.set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(LinuxDesktop(env).permission_status().screen_capture_granted);
}

TEST(X11Monitors, ScreenSourceAnswersWithoutXrandr) {
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  wevi_test::ToolBox box;  // no xrandr on PATH
  HostEnv env = box.env();
  env.set("DISPLAY", x->display());
  LinuxDesktop desktop(env);
  const auto m = desktop.query_monitors_uncached();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].id, "display-0");
  EXPECT_EQ(m[0].name, "Display 1 \u00b7 X11 (Primary)");
  EXPECT_EQ(m[0].stable_id, kX11ScreenStableId);
  EXPECT_EQ(std::tuple(m[0].width, m[0].height, m[0].refresh_hz), std::tuple(1920u, 1080u, 60u));
}

TEST(X11Monitors, RealXrandrTopologyChangeAdvancesTheEpoch) {
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  wevi_test::ToolBox box({"xrandr"});
  HostEnv env = box.env();
  env.set("DISPLAY", x->display());
  wevi_zivara::rt::ManualClock clock;
  env.clock = &clock;
  LinuxDesktop desktop(env);
  auto m = desktop.list_monitors();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].name, "Display 1 \u00b7 screen (Primary)");
  EXPECT_EQ(std::tuple(m[0].width, m[0].height, m[0].refresh_hz), std::tuple(1920u, 1080u, 60u));
  EXPECT_EQ(desktop.topology_epoch(), 1u);  // the first refresh only stores the fingerprint

  // Shrinking the root is a real change (xrandr exits 1 here, yet the root shrinks).
  run_command(env, {"xrandr", {"--fb", "1280x720"}, 30s, 0, std::nullopt});
  EXPECT_EQ(desktop.list_monitors(), m);  // still cached
  EXPECT_EQ(desktop.topology_epoch(), 1u);
  clock.advance(1600ms);
  const auto changed = desktop.list_monitors();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(std::tuple(changed[0].width, changed[0].height), std::tuple(1280u, 720u));
  EXPECT_EQ(desktop.topology_epoch(), 2u);
  clock.advance(1600ms);
  desktop.list_monitors();
  EXPECT_EQ(desktop.topology_epoch(), 2u);  // unchanged topology

  // Without any display variable the list empties and the epoch grows once.
  HostEnv none = env;
  none.set("DISPLAY", std::nullopt);
  LinuxDesktop headless(none);
  EXPECT_TRUE(headless.list_monitors().empty());
  EXPECT_EQ(headless.topology_epoch(), 1u);  // held nothing before
}

TEST(X11Loss, KillingXvfbDuringProbesAndQueriesLeavesTheProcessRunning) {
  // The killed server's number stays reserved: no server that another test starts meanwhile
  // answers the probes after the loss.
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  wevi_test::ToolBox box;
  HostEnv env = box.env();
  env.set("DISPLAY", x->display());
  LinuxDesktop desktop(env);
  ASSERT_TRUE(desktop.permission_status().screen_capture_granted);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread worker([&] {
    while (!stop.load()) {
      desktop.permission_status();
      desktop.query_monitors_uncached();
      rounds.fetch_add(1);
    }
  });
  // A connection held open across the loss sees it as dead instead of ending the process.
  auto held = open_x11_display(env);
  ASSERT_TRUE(held);
  ASSERT_TRUE(wevi_test::wait_until([&] { return rounds.load() >= 3; }));
  x->kill();
  const X11Lib* lib = X11Lib::get();
  ASSERT_NE(lib, nullptr);
  {
    X11Trap trap(*lib);
    lib->XSync(held->get(), False);
    trap.finish();
  }
  EXPECT_FALSE(held->alive());
  const int before = rounds.load();
  EXPECT_TRUE(wevi_test::wait_until([&] { return rounds.load() >= before + 3; }));
  stop.store(true);
  worker.join();
  EXPECT_FALSE(desktop.permission_status().screen_capture_granted);
  EXPECT_TRUE(desktop.query_monitors_uncached().empty());
}

// libXext's first extension find on a display also sets up its generic-event record with a
// version query; a server lost right before that query's reply must cost only that connection,
// not the libXext state that every later connection's extension queries go through.
TEST(X11Loss, ServerLostDuringTheGenericEventSetupLeavesLaterProbesWorking) {
  auto x = start_xvfb();
  ASSERT_TRUE(x);
  auto proxy = wevi_test::X11CutProxy::start(x->display(), "Generic Event Extension");
  ASSERT_TRUE(proxy);
  wevi_test::ToolBox box;
  HostEnv env = box.env();
  env.set("DISPLAY", proxy->display());
  const DesktopPermissionStatus lost = LinuxDesktop(env).permission_status();
  EXPECT_TRUE(proxy->cut());
  EXPECT_FALSE(lost.screen_capture_granted);  // lost while being opened
  EXPECT_FALSE(lost.input_control_granted);
  env.set("DISPLAY", x->display());
  const DesktopPermissionStatus live = LinuxDesktop(env).permission_status();
  EXPECT_TRUE(live.screen_capture_granted);
  EXPECT_TRUE(live.input_control_granted);
}

}  // namespace
