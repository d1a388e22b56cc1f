// The keyboard tools against our host as a child process showing a private Xvfb, reached
// by bookmark through the command line's MCP host: a test window over the screen records
// the keys that reach it (typed Unicode text, ctrl+shift+p), xclip reads the clipboard a
// paste used and restored, and XQueryKeymap shows no key held after a release.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "cli_fake_hosts.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/run_program.hpp"
#include "support/test_screen.hpp"
#include "support/x11_test_window.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using wevi_test::SeenEvent;

class KeyScreen : public FrontFixture {
 protected:
  void SetUp() override {
    screen_ = wevi_test::TestScreen::start();
    ASSERT_TRUE(screen_) << "Xvfb did not start: " << wevi_test::Xvfb::why();
    window_ = wevi_test::X11TestWindow::open(screen_->display());
    ASSERT_TRUE(window_);
    child_.emplace(root_.path(), HOST_FIXTURE_PATH,
                   wevi_test::ChildHostOptions{screen_->display(), json{{"mcp_allow_gui_input", true}}});
    ASSERT_NE(child_->start(), 0) << child_->describe();
    save({child_->bookmark()});
    ASSERT_EQ(ok("wevi_connect", {{"host_id", child_->host_id}}).at("host_id"), child_->host_id);
    ASSERT_EQ(ok("wevi_set_mode", {{"mode", "operate"}}).at("mode"), "operate");
    client_ = host_->get_connected_client(child_->host_id);
    ASSERT_TRUE(client_);
  }
  std::optional<SeenEvent> key(int type, KeySym keysym) {
    return window_->wait_for([&](const SeenEvent& e) { return e.type == type && e.keysym == keysym; });
  }
  wevi_test::ProgramRun xclip(std::vector<std::string> args, std::string_view input = "") {
    wevi_test::ScopedEnv env;
    env.set("DISPLAY", screen_->display());
    args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
    return wevi_test::run_program(std::move(args), input);
  }
  // The clipboard's text once it equals `want`, else its last text.
  std::string clipboard_becomes(const std::string& want) {
    std::string now;
    wevi_test::wait_until([&] {
      now = xclip({"-o"}).out;
      return now == want;
    });
    return now;
  }

  std::unique_ptr<wevi_test::TestScreen> screen_;
  std::unique_ptr<wevi_test::X11TestWindow> window_;
  wevi_test::TempDir root_;
  std::optional<wevi_test::ChildHost> child_;
  mc::ClientHandle client_;
};

TEST_F(KeyScreen, TypedTextAndAChordReachTheWindow) {
  const json typed = ok("wevi_keyboard_type", {{"text", "Hé!"}});
  EXPECT_EQ(typed.at("chars_typed"), 3);
  ASSERT_TRUE(key(KeyPress, XK_exclam));
  window_->drain();
  std::vector<KeySym> pressed;
  for (const SeenEvent& e : window_->seen())
    if (e.type == KeyPress && e.keysym != XK_Shift_L) pressed.push_back(e.keysym);
  // The host types "é" on a key it maps for the moment; by the time the window looks the
  // key up that mapping is gone, so only the one press between the others is checked.
  ASSERT_EQ(pressed.size(), 3u);
  EXPECT_EQ(pressed[0], XK_H);
  EXPECT_NE(pressed[1], XK_H);
  EXPECT_EQ(pressed[2], XK_exclam);

  window_->forget();
  const json chord = ok("wevi_keyboard_key", {{"key", "ctrl+shift+p"}});
  EXPECT_EQ(chord.at("confirmation"), "acked");
  const auto p = key(KeyPress, XK_P);
  ASSERT_TRUE(p) << chord.dump();
  EXPECT_EQ(p->state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
  EXPECT_TRUE(wevi_test::wait_until([&] { return window_->client().keys_down().empty(); }));
}

TEST_F(KeyScreen, PasteUsesTheClipboardAndRestoresIt) {
  ASSERT_EQ(xclip({"-i"}, "before").status, 0);
  ASSERT_EQ(clipboard_becomes("before"), "before");
  json r = ok("wevi_paste_text", {{"text", "pasted\r\ntext"}, {"line_ending", "lf"}});
  EXPECT_EQ(r.at("shortcut"), "ctrl_v");
  EXPECT_EQ(r.at("chars_pasted"), 11);
  const auto v = key(KeyPress, XK_v);
  ASSERT_TRUE(v) << r.dump();
  EXPECT_TRUE(v->state & ControlMask);
  EXPECT_EQ(clipboard_becomes("pasted\ntext"), "pasted\ntext");

  ASSERT_EQ(xclip({"-i"}, "before").status, 0);
  ASSERT_EQ(clipboard_becomes("before"), "before");
  window_->forget();
  r = ok("wevi_paste_text", {{"text", "second"}, {"restore_clipboard", true}});
  EXPECT_EQ(r.at("restored_clipboard"), true) << r.dump();
  EXPECT_TRUE(key(KeyPress, XK_v));
  EXPECT_EQ(clipboard_becomes("before"), "before");
}

TEST_F(KeyScreen, ReleaseLetsGoOfAKeyHeldDown) {
  // A key pressed and never released, as an abandoned caller would leave it.
  ASSERT_TRUE(client_->send_input_now(wevi_proto::wire::WrpInputPacket::HidKey{0xE1, true, 0x02, 0}));
  ASSERT_TRUE(client_->send_input_now(wevi_proto::wire::WrpInputPacket::HidKey{0x04, true, 0x02, 0}));
  ASSERT_TRUE(wevi_test::wait_until([&] { return window_->client().keys_down().size() == 2; }));
  EXPECT_EQ(ok("wevi_release_inputs", json::object()).at("released"), true);
  EXPECT_TRUE(wevi_test::wait_until([&] { return window_->client().keys_down().empty(); }));
}

}  // namespace
