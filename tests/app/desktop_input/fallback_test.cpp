// The command-line step and the macros: real xdotool on Xvfb (observed by a test window),
// fakes that log their argument vectors and standard input for ydotool, wtype, loginctl,
// pactl, wpctl, xset and wmctrl. Controller text must never appear in an argument vector.
#include <X11/keysym.h>

#include "app/desktop_host/tool_box.hpp"
#include "app/desktop_input/input.hpp"
#include "input_fixture.hpp"
#include "support/x11_test_window.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;
using Packet = wevi_proto::wire::WrpInputPacket;
using wevi_test::full_hd_screen;
using wevi_test::NoUinput;
using wevi_test::SeenEvent;

// A fake that logs its argv (one line) and its standard input (to "<log>.in").
void logging_tool(const wevi_test::ToolBox& box, std::string_view name, std::string_view body = "") {
  box.logging_script(name, std::string("cat >> \"$LOG.in\"\n") + std::string(body));
}
std::string stdin_log(const wevi_test::ToolBox& box) {
  return wevi_test::read_file(box.log_path().string() + ".in").value_or("");
}
bool log_has(const wevi_test::ToolBox& box, const std::string& line) {
  return wevi_test::wait_until([&] { return box.log().find(line + "\n") != std::string::npos; });
}

struct Rig {
  explicit Rig(std::initializer_list<std::string_view> real = {}) : box(real) { env = box.env(); }
  LinuxInput& input() {
    if (!desktop) {
      desktop = std::make_unique<LinuxDesktop>(env);
      desktop->program_times = wevi_test::generous_program_times();
      in = std::make_unique<LinuxInput>(*desktop, std::make_unique<NoUinput>(), &wheel);
    }
    return *in;
  }
  std::expected<void, std::string> fallback(const Packet& p) {
    return input().dispatch_input_cli_fallback(full_hd_screen(), state, p, std::nullopt);
  }
  wevi_test::ToolBox box;
  HostEnv env;
  std::unique_ptr<LinuxDesktop> desktop;
  WheelAccumulator wheel;
  std::unique_ptr<LinuxInput> in;
  DesktopInputState state;
};

TEST(CliFallback, RealXdotoolMovesClicksAndTypesFromStandardInput) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  auto window = wevi_test::X11TestWindow::open(x->display());
  ASSERT_TRUE(window);
  Rig rig;
  rig.box.logging_script("xdotool", "exec /usr/bin/xdotool \"$@\"");
  rig.env.set("DISPLAY", x->display());
  ASSERT_TRUE(rig.fallback(Packet::Pointer{false, 0, 65535, 0}));
  EXPECT_TRUE(window->wait_for([](const SeenEvent& e) { return e.type == MotionNotify && e.x == 1919 && e.y == 0; }));
  EXPECT_TRUE(rig.state.has_position);
  ASSERT_TRUE(rig.fallback(Packet::Pointer{true, 0x01, 0, 0}));
  EXPECT_TRUE(window->wait_for([](const SeenEvent& e) { return e.type == ButtonPress && e.button == 1; }));
  ASSERT_TRUE(rig.fallback(Packet::Pointer{true, 0x00, 0, 0}));
  EXPECT_TRUE(window->wait_for([](const SeenEvent& e) { return e.type == ButtonRelease && e.button == 1; }));
  EXPECT_TRUE(log_has(rig.box, "xdotool mousedown 1"));

  const std::string secret = "s3cret Pw";
  window->forget();
  ASSERT_TRUE(rig.fallback(Packet::TextCommit{secret}));
  ASSERT_TRUE(window->wait_for([](const SeenEvent& e) { return e.type == KeyRelease && e.keysym == XK_w; }));
  std::string typed;
  for (const SeenEvent& e : window->seen())
    if (e.type == KeyPress && e.keysym < 0x80) typed += static_cast<char>(e.keysym);
  EXPECT_EQ(typed, "s3cret Pw");
  EXPECT_TRUE(log_has(rig.box, "xdotool type --clearmodifiers --delay 0 --file -"));
  EXPECT_EQ(rig.box.log().find("s3cret"), std::string::npos) << rig.box.log();
  // Text that needs keycodes changed under the window is refused, not typed in part.
  window->forget();
  EXPECT_EQ(rig.fallback(Packet::TextCommit{"Gr\u00fc\u00dfe"}), std::unexpected(std::string(kXdotoolTextRefused)));
  window->drain();
  EXPECT_TRUE(window->seen().empty()) << window->seen_text();

  // A wheel of 3 clicks down.
  ASSERT_TRUE(rig.input().dispatch_input_cli_fallback(full_hd_screen(), rig.state, Packet::Wheel{true, 0, -3},
                                                      std::pair{0, -3}));
  EXPECT_TRUE(log_has(rig.box, "xdotool click --repeat 3 5"));
  EXPECT_TRUE(window->wait_for([](const SeenEvent& e) { return e.type == ButtonPress && e.button == 5; }));
}

TEST(CliFallback, YdotoolFormsWithoutDisplayAndNoTextInArgv) {
  Rig rig;
  logging_tool(rig.box, "ydotool");
  ASSERT_TRUE(rig.fallback(Packet::HidKey{0x04, true, 0, 0}));
  EXPECT_TRUE(log_has(rig.box, "ydotool key 30:1"));
  ASSERT_TRUE(rig.fallback(Packet::Pointer{true, 0x02, -4, 7}));
  EXPECT_TRUE(log_has(rig.box, "ydotool mousemove -- -x -4 -y 7"));
  EXPECT_TRUE(log_has(rig.box, "ydotool click 0x41"));
  ASSERT_TRUE(rig.fallback(Packet::Pointer{false, 0x00, 65535, 65535}));
  EXPECT_TRUE(log_has(rig.box, "ydotool mousemove --absolute -x 1919 -y 1079"));
  EXPECT_TRUE(log_has(rig.box, "ydotool click 0x81"));
  ASSERT_TRUE(rig.fallback(Packet::Wheel{true, 1, 2}));
  EXPECT_TRUE(log_has(rig.box, "ydotool mousemove -w -- -x -1 -y 2"));
  // ydotool takes text only as an argument: it gets none, and the text is reported untyped.
  EXPECT_EQ(rig.fallback(Packet::TextCommit{"hunter2"}), std::unexpected(std::string(kNoTextTool)));
  rig.input().tools();  // started programs are collected by the reaper
  EXPECT_TRUE(wevi_test::wait_until([&] { return rig.input().tools().in_flight() == 0; }));
  EXPECT_EQ(rig.box.log().find("hunter2"), std::string::npos);
  EXPECT_EQ(rig.box.log().find("type"), std::string::npos);
}

TEST(CliFallback, WtypeGetsTheTextOnStandardInput) {
  Rig rig;
  logging_tool(rig.box, "wtype");
  logging_tool(rig.box, "ydotool");
  rig.env.set("WAYLAND_DISPLAY", "wayland-0");
  rig.env.set("XDG_SESSION_TYPE", "wayland");
  // The chain on Wayland: uinput fails, ydotool is there, so the command-line step types.
  ASSERT_TRUE(rig.input().dispatch_input(full_hd_screen(), rig.state, Packet::TextCommit{"p\u00e4ss w\u00f6rd"}));
  EXPECT_TRUE(log_has(rig.box, "wtype -"));
  EXPECT_EQ(stdin_log(rig.box), "p\u00e4ss w\u00f6rd");
  EXPECT_EQ(rig.box.log().find("p\u00e4ss"), std::string::npos);
}

TEST(CliFallback, NoToolGivesTheHint) {
  Rig rig;
  const auto r = rig.input().dispatch_input(full_hd_screen(), rig.state, Packet::HidKey{0x04, true, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CAPABILITY_UNSUPPORTED: " + rig.desktop->build_linux_permission_hint(false));
}

TEST(CliFallback, AtMostFourToolsAndTheNewestWaitingMoveWins) {
  Rig rig;
  // Each fake waits until the test lets it end.
  rig.box.logging_script("ydotool", "while [ ! -e \"$LOG.go\" ]; do sleep 0.02; done");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.fallback(Packet::HidKey{0x04, true, 0, 0}));
  EXPECT_EQ(rig.input().tools().in_flight(), 4u);
  // Moves while full wait in one place: the newest replaces the older one at once.
  ASSERT_TRUE(rig.fallback(Packet::Pointer{true, 0, 1, 1}));
  ASSERT_TRUE(rig.fallback(Packet::Pointer{true, 0, 2, 2}));
  // Anything else waits a second for a slot, then is refused.
  const auto busy = rig.fallback(Packet::HidKey{0x05, true, 0, 0});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "CAPABILITY_UNSUPPORTED: input tool busy");
  wevi_test::write_file(rig.box.log_path().string() + ".go", "");
  EXPECT_TRUE(wevi_test::wait_until([&] { return rig.input().tools().in_flight() == 0; }));
  EXPECT_TRUE(log_has(rig.box, "ydotool mousemove -- -x 2 -y 2"));
  EXPECT_EQ(rig.box.log().find("-x 1 -y 1"), std::string::npos);
  EXPECT_EQ(rig.box.log().find("48:1"), std::string::npos);  // the refused key never started
}

TEST(Macros, SystemToolsAndHonestResults) {
  {
    Rig rig;
    logging_tool(rig.box, "pactl");
    EXPECT_EQ(rig.input().send_key_combo("host_mute_on").value_or("?"), "muted Linux audio output");
    EXPECT_TRUE(log_has(rig.box, "pactl set-sink-mute @DEFAULT_SINK@ 1"));
  }
  {
    Rig rig;
    logging_tool(rig.box, "wpctl");
    EXPECT_EQ(rig.input().send_key_combo("host_mute_off").value_or("?"), "unmuted Linux audio output");
    EXPECT_TRUE(log_has(rig.box, "wpctl set-mute @DEFAULT_AUDIO_SINK@ 0"));
  }
  {
    Rig rig;  // neither tool: an honest refusal naming them
    const auto r = rig.input().send_key_combo("host_mute_on");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CAPABILITY_UNSUPPORTED: install pactl or wpctl to mute Linux audio output");
    const auto w = rig.input().send_key_combo("wake_screen");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("CAPABILITY_UNSUPPORTED: ")) << w.error();
  }
  {
    Rig rig;
    logging_tool(rig.box, "xset");
    rig.env.set("DISPLAY", ":65010");
    EXPECT_EQ(rig.input().send_key_combo("wake_screen").value_or("?"), "woke Linux display");
    EXPECT_TRUE(log_has(rig.box, "xset dpms force on"));
    EXPECT_TRUE(log_has(rig.box, "xset s reset"));
  }
  {
    Rig rig;
    logging_tool(rig.box, "loginctl");
    EXPECT_EQ(rig.input().send_key_combo("lock_screen").value_or("?"), "locked Linux session");
    EXPECT_TRUE(log_has(rig.box, "loginctl lock-session"));
  }
  {
    Rig rig;  // loginctl fails, no xdg-screensaver: the Super+L combo through ydotool
    logging_tool(rig.box, "loginctl", "exit 1");
    logging_tool(rig.box, "ydotool");
    EXPECT_EQ(rig.input().send_key_combo("lock_screen").value_or("?"), "sent Super+L lock shortcut");
    EXPECT_TRUE(log_has(rig.box, "ydotool key 125:1 38:1 38:0 125:0"));
  }
  {
    Rig rig;  // Wayland with KDE: Alt+F9
    logging_tool(rig.box, "ydotool");
    rig.env.set("WAYLAND_DISPLAY", "wayland-0");
    rig.env.set("XDG_SESSION_TYPE", "wayland");
    rig.env.set("XDG_CURRENT_DESKTOP", "kde");
    EXPECT_EQ(rig.input().send_key_combo("minimize_window").value_or("?"), "sent Alt+F9 (minimize window)");
    EXPECT_TRUE(log_has(rig.box, "ydotool key 56:1 67:1 67:0 56:0"));
  }
  {
    Rig rig;  // X11: xdotool fails, wmctrl minimises
    logging_tool(rig.box, "xdotool", "exit 1");
    logging_tool(rig.box, "wmctrl");
    rig.env.set("DISPLAY", ":65011");
    EXPECT_EQ(rig.input().send_key_combo("minimize_window").value_or("?"), "minimized active X11 window via wmctrl");
    EXPECT_TRUE(log_has(rig.box, "wmctrl -r :ACTIVE: -b add,hidden"));
  }
  {
    Rig rig;  // a chord with no X server: XTest and uinput fail, xdotool gets the combo
    logging_tool(rig.box, "xdotool");
    rig.env.set("DISPLAY", ":65012");
    EXPECT_EQ(rig.input().send_key_combo("ctrl+a").value_or("?"), "sent ctrl+a");
    EXPECT_TRUE(log_has(rig.box, "xdotool key Control_L+0x0061"));
    Rig none;
    EXPECT_EQ(none.input().send_key_combo("ctrl+a"), std::unexpected<std::string>("desktop_key_combo_unavailable"));
    EXPECT_EQ(none.input().send_key_combo("release_all_modifiers").value_or("?"), "released all modifiers");
  }
}

}  // namespace
