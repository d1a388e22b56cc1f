// XTest injection against a real Xvfb: a test window sees the motion, buttons, wheel and keys
// (with their keysyms), XQueryPointer and XQueryKeymap show where the pointer is and which keys
// are down; a killed X server leaves the process running and a new one is used again.
#include <X11/keysym.h>

#include <thread>

#include "app/desktop_host/tool_box.hpp"
#include "app/desktop_input/input.hpp"
#include "app/desktop_input/keymap_typing.hpp"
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
  XvfbInput() {
    x = wevi_test::Xvfb::start();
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

// The character a key press typed: Latin-1 and Unicode keysyms, and the two legacy keysyms
// of the texts below; 0 for anything else.
char32_t keysym_character(KeySym k) {
  if (k >= 0x20 && k <= 0xFF) return static_cast<char32_t>(k);
  if ((k >> 24) == 1) return static_cast<char32_t>(k & 0xFFFFFF);
  if (k == XK_EuroSign) return 0x20AC;
  if (k == 0xAA9) return 0x2014;  // emdash
  return 0;
}

std::u32string characters_of(std::string_view text) {
  std::u32string out;
  // Held: a range over the value of a temporary would read it after its end.
  const auto characters = wevi_zivara_app_lib::desktop_host::platform::text_characters(text);
  for (const char32_t c : characters.value()) out += c;
  return out;
}

// Sends `text` while the window reads its events as they come, as an application does, until
// it has seen `keys` key releases (Shift left out); gives what the presses typed.
struct Typed {
  std::expected<void, std::string> sent;
  std::u32string characters;
};
Typed type_while_reading(XvfbInput& t, std::string_view text, std::size_t keys) {
  t.window->forget();
  std::size_t released = 0;
  std::thread reader([&] {
    t.window->wait_for([&](const SeenEvent& e) {
      if (e.type == KeyRelease && e.keysym != XK_Shift_L) ++released;
      return released == keys;
    });
  });
  Typed typed{t.send(Packet::TextCommit{std::string(text)}), {}};
  reader.join();
  for (const SeenEvent& e : t.window->seen())
    if (e.type == KeyPress && e.keysym != XK_Shift_L) typed.characters += keysym_character(e.keysym);
  return typed;
}

// The keycodes of the server's map that hold `keysym` (NoSymbol: that hold nothing at all).
std::vector<int> keycodes_holding(Display* d, KeySym keysym) {
  int low = 0, high = 0, per = 0;
  ::XDisplayKeycodes(d, &low, &high);
  KeySym* map = ::XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  std::vector<int> out;
  for (int k = low; k <= high; ++k) {
    const KeySym* row = map + (k - low) * per;
    if (keysym == NoSymbol ? std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })
                           : std::find(row, row + per, keysym) != row + per)
      out.push_back(k);
  }
  ::XFree(map);
  return out;
}

TEST(XTestTyping, TextBeyondAsciiArrivesAsSentEveryTime) {
  XvfbInput t;
  ASSERT_TRUE(t.ready());
  t.box.script("xdotool", "LANG=C.UTF-8 exec /usr/bin/xdotool \"$@\"");  // in a desktop session's locale
  // 60 characters, more of them outside ASCII than the server has keycodes without keysyms.
  const std::string text = "Ça coûte 5 € — Grüße, Zoë! Þór y ñandú: 東京の価格は高い。北京で会いましょうねÉ";
  const std::u32string want = characters_of(text);
  ASSERT_EQ(want.size(), 60u);
  for (int run = 0; run < 20; ++run) {
    const Typed typed = type_while_reading(t, text, want.size());
    ASSERT_TRUE(typed.sent) << typed.sent.error();
    ASSERT_EQ(typed.characters, want) << "run " << run << ": " << t.window->seen_text();
  }
  // What it typed stays usable for plain text and chords.
  t.window->forget();
  ASSERT_TRUE(t.send(Packet::TextCommit{"ok"}));
  EXPECT_TRUE(t.key(KeyRelease, XK_k));
  EXPECT_EQ(t.input->send_key_combo("copy").value_or("?"), "sent Ctrl+C");
  const auto c = t.key(KeyPress, XK_c);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->state & ControlMask);
}

TEST(XTestTyping, AKeycodeAnotherProgramTookIsLeftToIt) {
  XvfbInput t;
  ASSERT_TRUE(t.ready());
  Display* d = t.window->client().get();
  ASSERT_EQ(type_while_reading(t, "ä", 1).characters, U"ä");
  const auto ours = keycodes_holding(d, XK_adiaeresis);
  ASSERT_EQ(ours.size(), 1u);
  // Another program gives that keycode a keysym of its own.
  KeySym alpha[2] = {XK_Greek_alpha, XK_Greek_alpha};
  ::XChangeKeyboardMapping(d, ours[0], 2, alpha, 1);
  ::XSync(d, False);
  const Typed again = type_while_reading(t, "äb", 2);
  ASSERT_TRUE(again.sent) << again.sent.error();
  EXPECT_EQ(again.characters, U"äb") << t.window->seen_text();
  EXPECT_EQ(keycodes_holding(d, XK_Greek_alpha), ours);
}

TEST(XTestTyping, WithoutASpareKeycodeNothingIsTypedAndTheCallFails) {
  XvfbInput t;
  ASSERT_TRUE(t.ready());
  Display* d = t.window->client().get();
  // Another program fills every keycode that has no keysym.
  const auto filled = keycodes_holding(d, NoSymbol);
  ASSERT_FALSE(filled.empty());
  for (int k : filled) {
    KeySym mine[1] = {static_cast<KeySym>(0x0100E000 + k)};  // private-use characters
    ::XChangeKeyboardMapping(d, k, 1, mine, 1);
  }
  ::XSync(d, False);
  const auto r = t.send(Packet::TextCommit{"aä"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("CAPABILITY_UNSUPPORTED: ")) << r.error();
  t.window->drain();
  EXPECT_TRUE(t.window->seen().empty()) << t.window->seen_text();
  for (int k : filled) EXPECT_EQ(keycodes_holding(d, 0x0100E000 + k), std::vector<int>{k});
  // One keycode given back: the text types.
  KeySym none[1] = {NoSymbol};
  ::XChangeKeyboardMapping(d, filled.front(), 1, none, 1);
  ::XSync(d, False);
  const Typed typed = type_while_reading(t, "aä", 2);
  ASSERT_TRUE(typed.sent) << typed.sent.error();
  EXPECT_EQ(typed.characters, U"aä");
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
  XvfbInput t;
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
  ASSERT_TRUE(t.x->restart()) << wevi_test::Xvfb::why();
  t.window = wevi_test::X11TestWindow::open(display);
  ASSERT_TRUE(t.window);
  ASSERT_TRUE(t.send(Packet::Pointer{false, 0, 65535, 0}));
  EXPECT_TRUE(t.window->wait_for([](const SeenEvent& e) { return e.type == MotionNotify && e.x == 1919 && e.y == 0; }));
}

}  // namespace
