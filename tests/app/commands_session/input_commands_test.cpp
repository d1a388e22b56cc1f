// Input through the commands reaches our host's screen (a recording test window over it):
// the pointer where xdotool finds it, buttons, wheel, keys, committed text and a key chord;
// a held modifier is released; the frame socket carries input too, and a truncated key
// packet there changes nothing. Refusals come with their exact texts.
#include <X11/keysym.h>

#include "support/session_fixture.hpp"
#include "support/x11_test_window.hpp"
#include "zivara/frame_ws/frame_fixture.hpp"

namespace {

using namespace wevi_test;

class InputCommands : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (HasFatalFailure()) return;
    window_ = X11TestWindow::open(screen_->display());
    ASSERT_TRUE(window_);
  }
  void TearDown() override {
    window_.reset();
    SessionFixture::TearDown();
  }
  std::optional<SeenEvent> key(int type, KeySym sym) {
    return window_->wait_for([&](const SeenEvent& e) { return e.type == type && e.keysym == sym; });
  }
  // The pointer as xdotool reads it on the host's screen: "x:960 y:540 screen:0 window:...".
  std::pair<int, int> mouse_location() {
    ScopedEnv display;
    display.set("DISPLAY", screen_->display());
    const auto r = run_program({"xdotool", "getmouselocation"}, "");
    int x = -1, y = -1;
    std::sscanf(r.out.c_str(), "x:%d y:%d", &x, &y);
    return {x, y};
  }
  json hid(int usage, bool pressed, json extra = json::object()) {
    json a{{"hostId", host_id_}, {"usbHidUsage", usage}, {"pressed", pressed}};
    a.update(extra);
    return ok("send_zivara_hid_key", a);
  }

  std::unique_ptr<X11TestWindow> window_;
};

TEST_F(InputCommands, PointerWheelKeysTextAndChordArriveOnTheHostsScreen) {
  // Absolute positions are in 0..65535 over the screen.
  EXPECT_EQ(ok("send_zivara_pointer",
               {{"hostId", host_id_}, {"relative", false}, {"buttons", 0}, {"xOrDx", 16384}, {"yOrDy", 49152}}),
            json());
  ASSERT_TRUE(wait_until([&] {
    const auto [x, y] = mouse_location();
    return std::abs(x - 480) <= 2 && std::abs(y - 810) <= 2;
  })) << mouse_location().first
      << "," << mouse_location().second;
  ok("send_zivara_pointer", {{"hostId", host_id_}, {"relative", true}, {"buttons", 1}, {"xOrDx", 0}, {"yOrDy", 0}});
  ok("send_zivara_pointer", {{"hostId", host_id_}, {"relative", true}, {"buttons", 0}, {"xOrDx", 0}, {"yOrDy", 0}});
  const auto press = window_->wait_for([](const SeenEvent& e) { return e.type == ButtonPress && e.button == 1; });
  ASSERT_TRUE(press) << "the left button";
  EXPECT_LE(std::abs(press->x - 480), 2);
  EXPECT_TRUE(window_->wait_for([](const SeenEvent& e) { return e.type == ButtonRelease && e.button == 1; }));

  ok("send_zivara_wheel", {{"hostId", host_id_}, {"lineUnits", true}, {"dx", 0.0}, {"dy", -1.0}});
  EXPECT_TRUE(window_->wait_for([](const SeenEvent& e) {
    return e.type == ButtonPress && (e.button == 4 || e.button == 5);
  })) << "one wheel click";

  // Usage 0x05 is "b"; the absent and null optional values are 0.
  hid(0x05, true);
  hid(0x05, false, {{"modifiers", nullptr}, {"lockFlags", nullptr}});
  EXPECT_TRUE(key(KeyPress, XK_b));
  EXPECT_TRUE(key(KeyRelease, XK_b));

  EXPECT_EQ(ok("send_zivara_text", {{"hostId", host_id_}, {"text", "qz"}}), json());
  EXPECT_TRUE(key(KeyPress, XK_q));
  EXPECT_TRUE(key(KeyPress, XK_z));

  const json detail =
      ok("send_zivara_key_combo", {{"hostId", host_id_}, {"targetId", desktop_target()}, {"combo", "ctrl+k"}});
  EXPECT_TRUE(detail.is_string()) << detail.dump();
  EXPECT_TRUE(key(KeyPress, XK_Control_L));
  const auto k = key(KeyPress, XK_k);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->state & ControlMask) << "k under Control";
}

TEST_F(InputCommands, ReleaseLiftsAHeldModifier) {
  // Left Shift (225) pressed, with no modifier bits: still marked as held.
  hid(225, true);
  ASSERT_TRUE(key(KeyPress, XK_Shift_L));
  EXPECT_TRUE(client_->modifiers_held.load());
  EXPECT_EQ(ok("release_zivara_modifiers", {{"hostId", host_id_}, {"targetId", desktop_target()}}), json());
  EXPECT_TRUE(key(KeyRelease, XK_Shift_L));
  EXPECT_FALSE(client_->modifiers_held.load());
}

TEST_F(InputCommands, RefusalsCarryTheExactTexts) {
  EXPECT_EQ(error_of("send_zivara_nav", {{"hostId", host_id_}, {"nav", "Back"}}), "unknown nav action 'Back'");
  EXPECT_EQ(error_of("send_zivara_nav", {{"hostId", host_id_}, {"nav", " back"}}), "unknown nav action ' back'");
  EXPECT_EQ(error_of("send_zivara_nav", {{"hostId", "nobody"}, {"nav", "Back"}}), "host 'nobody' is not connected")
      << "the lookup comes first";
  EXPECT_EQ(ok("send_zivara_nav", {{"hostId", host_id_}, {"nav", "back"}}), json());
  EXPECT_EQ(ok("send_zivara_text", {{"hostId", host_id_}, {"text", ""}}), json());
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"send_zivara_key_combo", {{"targetId", "t"}, {"combo", "ctrl+c"}}},
           {"release_zivara_modifiers", {{"targetId", "t"}}},
       }) {
    json a = args;
    a["hostId"] = "nobody";
    EXPECT_EQ(error_of(name, a), "host 'nobody' is not connected") << name;
  }
  // Out of its type's range: refused before the body runs.
  EXPECT_EQ(error_of("send_zivara_hid_key", {{"hostId", host_id_}, {"usbHidUsage", 70000}, {"pressed", true}})
                .find("invalid args `usbHidUsage` for command `send_zivara_hid_key`"),
            0u);

  client_->disconnect();
  ASSERT_TRUE(wait_until([&] { return !client_->is_connected(); }));
  EXPECT_EQ(error_of("release_zivara_modifiers", {{"hostId", host_id_}, {"targetId", desktop_target()}}),
            "host '" + host_id_ + "' disconnected");
}

TEST_F(InputCommands, FrameSocketCarriesInputAndDropsATruncatedKey) {
  const json issued = ok("issue_zivara_frame_ws_ticket", {{"hostId", host_id_}});
  const std::uint16_t port = issued.at("port");
  namespace fw = wevi_test::frame_ws;
  fw::RawClient socket(port);
  ASSERT_TRUE(socket.open_session(port, issued.at("ticket")));
  // A HID key packet of 4 bytes ("x" pressed, its modifier byte missing), then whole ones
  // for "y" (5 bytes) and "w" (7 bytes: what follows the lock flags is not read).
  ASSERT_TRUE(socket.send(fw::client_frame(0x2, fw::Bytes{0x02, 0x1b, 0x00, 0x01})));
  ASSERT_TRUE(socket.send(fw::client_frame(0x2, fw::Bytes{0x02, 0x1c, 0x00, 0x01, 0x00})));
  ASSERT_TRUE(socket.send(fw::client_frame(0x2, fw::Bytes{0x02, 0x1c, 0x00, 0x00, 0x00})));
  ASSERT_TRUE(socket.send(fw::client_frame(0x2, fw::Bytes{0x02, 0x1a, 0x00, 0x01, 0x00, 0x00, 0x09})));
  ASSERT_TRUE(socket.send(fw::client_frame(0x2, fw::Bytes{0x02, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x09})));
  ASSERT_TRUE(key(KeyPress, XK_y));
  ASSERT_TRUE(key(KeyRelease, XK_w));
  for (const SeenEvent& e : window_->seen()) EXPECT_NE(e.keysym, static_cast<KeySym>(XK_x)) << "dropped";
  EXPECT_TRUE(client_->is_connected());
}

}  // namespace
