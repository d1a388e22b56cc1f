// XTest injection against a real Xvfb: a test window sees the motion, buttons, wheel and keys
// (with their keysyms), XQueryPointer and XQueryKeymap show where the pointer is and which keys
// are down; a killed X server leaves the process running and a new one is used again.
#include <X11/keysym.h>

#include "app/desktop_host/tool_box.hpp"
#include "app/desktop_input/input.hpp"
#include "input_fixture.hpp"
#include "support/lsan_x11.hpp"
#include "support/x11_test_window.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using Packet = wevi_proto::wire::WrpInputPacket;
using wevi_test::full_hd_screen;
using wevi_test::NoUinput;
using wevi_test::SeenEvent;

struct XvfbInput {
  // `apart`: for a test that kills the server and starts it again on its number.
  explicit XvfbInput(bool apart = false) {
    x = apart ? wevi_test::Xvfb::start_apart() : wevi_test::Xvfb::start();
    if (!x) return;
    window = wevi_test::X11TestWindow::open(x->display());
    env = box.env();
    env.set("DISPLAY", x->display());
    desktop = std::make_unique<LinuxDesktop>(env);
    input = std::make_unique<LinuxInput>(*desktop, std::make_unique<NoUinput>(), &wheel);
  }
  bool ready() const { return x && window; }
  std::expected<void, std::string> send(const Packet& p) { return input->dispatch_input(full_hd_screen(), state, p); }
  // Waits for an event of `type` with the given keysym or button.
  std::optional<SeenEvent> key(int type, KeySym keysym) {
    return window->wait_for([&](const SeenEvent& e) { return e.type == type && e.keysym == keysym; });
  }
  std::optional<SeenEvent> button(int type, unsigned b) {
    return window->wait_for([&](const SeenEvent& e) { return e.type == type && e.button == b; });
  }

  std::unique_ptr<wevi_test::Xvfb> x;
  std::unique_ptr<wevi_test::X11TestWindow> window;
  wevi_test::ToolBox box;
  HostEnv env;
  std::unique_ptr<LinuxDesktop> desktop;
  WheelAccumulator wheel;
  std::unique_ptr<LinuxInput> input;
  DesktopInputState state;
};

TEST(XTestInjection, PointerLandsWhereMappedWithButtonsAndWheel) {
  XvfbInput t;
  ASSERT_TRUE(t.ready());
  ASSERT_TRUE(t.send(Packet::Pointer{false, 0, 65535, 65535}));
  EXPECT_TRUE(
      t.window->wait_for([](const SeenEvent& e) { return e.type == MotionNotify && e.x == 1919 && e.y == 1079; }));
  EXPECT_EQ(t.window->client().pointer(), (std::pair{1919, 1079}));
  EXPECT_TRUE(t.state.has_position);
  EXPECT_DOUBLE_EQ(t.state.last_x, 1919);

  ASSERT_TRUE(t.send(Packet::Pointer{false, 0x01 | 0x02, 32768, 32768}));
  EXPECT_TRUE(t.button(ButtonPress, 1));
  EXPECT_TRUE(t.button(ButtonPress, 3));
  EXPECT_EQ(t.state.held_buttons, 0x03);
  EXPECT_EQ(t.window->client().pointer_buttons(), unsigned(Button1Mask | Button3Mask));
  ASSERT_TRUE(t.send(Packet::Pointer{true, 0x00, 0, 0}));
  EXPECT_TRUE(t.button(ButtonRelease, 1));
  EXPECT_TRUE(t.button(ButtonRelease, 3));
  EXPECT_EQ(t.window->client().pointer_buttons(), 0u);

  // 3 clicks up and 2 to the left: button 4 three times, then button 6 twice.
  t.window->forget();
  ASSERT_TRUE(t.send(Packet::Wheel{true, 2.0f, 3.0f}));
  ASSERT_TRUE(t.button(ButtonRelease, 6));
  t.window->drain();
  std::vector<unsigned> presses;
  for (const SeenEvent& e : t.window->seen())
    if (e.type == ButtonPress) presses.push_back(e.button);
  EXPECT_EQ(presses, (std::vector<unsigned>{4, 4, 4, 6, 6}));
  // 2 clicks down and 1 to the right: button 5 twice, then button 7.
  t.window->forget();
  ASSERT_TRUE(t.send(Packet::Wheel{true, -1.0f, -2.0f}));
  ASSERT_TRUE(t.button(ButtonRelease, 7));
  t.window->drain();
  presses.clear();
  for (const SeenEvent& e : t.window->seen())
    if (e.type == ButtonPress) presses.push_back(e.button);
  EXPECT_EQ(presses, (std::vector<unsigned>{5, 5, 7}));
  // A wheel that comes out as no click injects nothing and succeeds.
  EXPECT_TRUE(t.send(Packet::Wheel{true, 0.0f, 0.01f}));
}

TEST(XTestInjection, FirstRelativeMoveAsksTheServerWhereThePointerIs) {
  XvfbInput t;
  ASSERT_TRUE(t.ready());
  t.window->client().warp_pointer(100, 200);
  ASSERT_TRUE(t.send(Packet::Pointer{true, 0, 10, -5}));
  EXPECT_TRUE(
      t.window->wait_for([](const SeenEvent& e) { return e.type == MotionNotify && e.x == 110 && e.y == 195; }));
  EXPECT_DOUBLE_EQ(t.state.last_x, 110);
  EXPECT_DOUBLE_EQ(t.state.last_y, 195);
  // The bookkeeping stays inside the monitor.
  ASSERT_TRUE(t.send(Packet::Pointer{true, 0, -5000, 0}));
  EXPECT_DOUBLE_EQ(t.state.last_x, 0);
}

TEST(XTestInjection, KeysWithExtraModifiersTextAndChords) {
  XvfbInput t;
  ASSERT_TRUE(t.ready());
  // Usage 0x04 with left Shift in the modifier byte, not held: Shift press, A press, Shift release.
  ASSERT_TRUE(t.send(Packet::HidKey{0x04, true, 0x02, 0}));
  const auto shift = t.key(KeyPress, XK_Shift_L);
  const auto a = t.key(KeyPress, XK_A);
  ASSERT_TRUE(shift);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->state & ShiftMask);
  EXPECT_TRUE(t.key(KeyRelease, XK_Shift_L));
  ASSERT_TRUE(t.send(Packet::HidKey{0x04, false, 0x02, 0}));
  EXPECT_TRUE(t.key(KeyRelease, XK_a));

  // Shifted text with a CR LF typed as one Return.
  t.window->forget();
  ASSERT_TRUE(t.send(Packet::TextCommit{"Hi\r\nx!"}));
  ASSERT_TRUE(t.key(KeyRelease, XK_exclam));
  t.window->drain();
  std::vector<KeySym> pressed;
  for (const SeenEvent& e : t.window->seen())
    if (e.type == KeyPress) pressed.push_back(e.keysym);
  EXPECT_EQ(pressed, (std::vector<KeySym>{XK_Shift_L, XK_H, XK_i, XK_Return, XK_x, XK_Shift_L, XK_exclam}));

  // A chord through the combo path.
  t.window->forget();
  EXPECT_EQ(t.input->send_key_combo("Ctrl+Alt+Delete").value_or("?"), "sent Ctrl+Alt+Delete");  // the named action
  const auto del = t.key(KeyPress, XK_Delete);
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->state & ControlMask);
  EXPECT_TRUE(del->state & Mod1Mask);
  EXPECT_EQ(t.input->send_key_combo("Ctrl+Shift+Page_Up").value_or("?"), "sent ctrl+shift+page_up");
  const auto page = t.key(KeyPress, XK_Page_Up);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
  EXPECT_EQ(t.input->send_key_combo("copy").value_or("?"), "sent Ctrl+C");
  EXPECT_TRUE(t.key(KeyPress, XK_c));
  const auto bad = t.input->send_key_combo("no_such_macro");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("INVALID_ARGUMENT: ")) << bad.error();
}

TEST(XTestInjection, NavigationBackAndVolumeAreKeyTaps) {
  XvfbInput t;
  ASSERT_TRUE(t.ready());
  const std::pair<std::uint8_t, KeySym> cases[] = {{1, XK_Escape}, {4, 0x1008FF13}, {5, 0x1008FF11}};
  for (const auto& [action, keysym] : cases) {
    ASSERT_TRUE(t.send(Packet::Nav{action}));
    EXPECT_TRUE(t.key(KeyPress, keysym)) << int{action};
    EXPECT_TRUE(t.key(KeyRelease, keysym)) << int{action};
  }
}

TEST(XTestInjection, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  XvfbInput t;
  ASSERT_TRUE(t.ready());
  ASSERT_TRUE(t.send(Packet::HidKey{0xE1, true, 0x02, 0}));  // left Shift held
  ASSERT_TRUE(t.send(Packet::HidKey{0xE0, true, 0x03, 0}));  // left Ctrl held
  ASSERT_TRUE(t.send(Packet::Pointer{false, 0x01, 100, 100}));
  EXPECT_EQ(t.state.held_modifiers, 0x03);
  ASSERT_TRUE(t.button(ButtonPress, 1));
  EXPECT_EQ(t.window->client().keys_down().size(), 2u);
  ASSERT_TRUE(t.send(Packet::ReleaseAll{}));
  EXPECT_EQ(t.state.held_modifiers, 0);
  EXPECT_EQ(t.state.held_buttons, 0);
  EXPECT_TRUE(t.button(ButtonRelease, 1));
  EXPECT_TRUE(t.window->client().keys_down().empty());
  EXPECT_EQ(t.window->client().pointer_buttons(), 0u);
}

TEST(XTestInjection, SurvivesAKilledXServerAndInjectsOnTheNextOne) {
  XvfbInput t(true);
  ASSERT_TRUE(t.ready());
  ASSERT_TRUE(t.send(Packet::Pointer{false, 0, 0, 0}));
  const std::string display = t.x->display();
  t.window.reset();
  t.x->kill();
  // Mid-injection loss: every path fails (no uinput, no tools), the process goes on.
  for (int i = 0; i < 3; ++i) {
    const auto r = t.send(Packet::Pointer{false, 0, 1000 * i, 0});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("CAPABILITY_UNSUPPORTED: ")) << r.error();
  }
  t.x = wevi_test::Xvfb::start("1920x1080x24", std::chrono::seconds(60), display);
  ASSERT_TRUE(t.x);
  t.window = wevi_test::X11TestWindow::open(display);
  ASSERT_TRUE(t.window);
  ASSERT_TRUE(t.send(Packet::Pointer{false, 0, 65535, 0}));
  EXPECT_TRUE(t.window->wait_for([](const SeenEvent& e) { return e.type == MotionNotify && e.x == 1919 && e.y == 0; }));
}

}  // namespace
