// Pointer input on a real screen: our host as a child process showing a private Xvfb
// (1920x1080) with the event-recording test window over it, reached by bookmark through
// the command line's MCP host. A click at the window's centre in a 1280-edge snapshot
// and in a crop lands on that pixel, a double click arrives as two clicks, a 220 ms drag
// as 12 moves with the button held, and after "down" the client's release leaves no
// button held on the server. One action sequence of a click, text and a key chord
// reaches the window in that order, the click's press and release before the text. A
// scroll of one notch is one wheel click.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "cli_fake_hosts.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/test_screen.hpp"
#include "support/x11_test_window.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using namespace std::chrono_literals;

class PointerScreen : public FrontFixture {
 protected:
  void SetUp() override {
    screen_ = wevi_test::TestScreen::start();
    ASSERT_TRUE(screen_) << "Xvfb did not start: " << wevi_test::Xvfb::why();
    window_ = wevi_test::X11TestWindow::open(screen_->display());
    ASSERT_TRUE(window_);
    child_.emplace(root_.path(), HOST_FIXTURE_PATH,
                   wevi_test::ChildHostOptions{
                       screen_->display(), json{{"mcp_allow_screen_capture", true}, {"mcp_allow_gui_input", true}}});
    ASSERT_NE(child_->start(), 0) << child_->describe();
    engine_ = mc::McpAdapterEngine::create(host_, clock_);
    save({child_->bookmark()});
    ASSERT_EQ(ok("wevi_connect", {{"host_id", child_->host_id}}).at("host_id"), child_->host_id);
    client_ = host_->get_connected_client(child_->host_id);
    ASSERT_TRUE(client_);
    ASSERT_TRUE(host_capture_ready(client_, client_->cached_targets().at(0).id)) << child_->describe();
    ASSERT_TRUE(engine_->apply_control_mode_and_lease(child_->host_id, mc::McpControlMode::Operate, 0, std::nullopt));
  }
  std::string token(json arguments) { return ok("wevi_screen_capture", std::move(arguments)).at("snapshot_token"); }
  std::optional<wevi_test::SeenEvent> next(int type) {
    return window_->wait_for([type](const wevi_test::SeenEvent& e) { return e.type == type; });
  }

  wevi_zivara::rt::ManualClock clock_;
  std::unique_ptr<wevi_test::TestScreen> screen_;
  std::unique_ptr<wevi_test::X11TestWindow> window_;
  wevi_test::TempDir root_;
  std::optional<wevi_test::ChildHost> child_;
  mc::ClientHandle client_;
};

TEST_F(PointerScreen, ClicksDoubleClicksDragsAndReleases) {
  // The centre through a 1280 x 720 snapshot and through a crop around it.
  const std::string whole = token({{"max_edge", 1280}});
  const std::string crop = token({{"rect", {{"x", 900}, {"y", 500}, {"width", 120}, {"height", 80}}}});
  for (const auto& [t, x, y] : {std::tuple{whole, 640.0, 360.0}, std::tuple{crop, 60.0, 40.0}}) {
    SCOPED_TRACE(t);
    window_->forget();
    const json r = ok("wevi_pointer_action", {{"snapshot_token", t}, {"x", x}, {"y", y}});
    EXPECT_EQ(r.at("mapped_monitor_px"), json::array({960, 540}));
    const auto press = next(ButtonPress);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->x, 960);
    EXPECT_EQ(press->y, 540);
    EXPECT_EQ(press->button, 1u);
    const auto release = next(ButtonRelease);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->x, 960);
  }

  window_->forget();
  ok("wevi_pointer_action", {{"snapshot_token", whole}, {"x", 100}, {"y", 100}, {"action", "double_click"}});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(next(ButtonPress)) << i;
    ASSERT_TRUE(next(ButtonRelease)) << i;
  }

  window_->forget();
  ok("wevi_pointer_action",
     {{"snapshot_token", whole}, {"action", "drag"}, {"x", 100}, {"y", 100}, {"to_x", 700}, {"to_y", 400}});
  ASSERT_TRUE(next(ButtonPress));
  ASSERT_TRUE(next(ButtonRelease));
  // Moves to a new position between press and release (the host also reports the
  // pointer at the same place with each button packet): the drag's twelve steps, of
  // which a busy machine may merge some as the client's writer sends them, each
  // further along the line.
  std::size_t moves = 0;
  bool pressed = false;
  int last_x = -1, last_y = -1;
  for (const auto& e : window_->seen()) {
    if (e.type == ButtonPress) pressed = true;
    if (e.type == ButtonRelease) break;
    if (pressed && e.type == MotionNotify && (e.x != last_x || e.y != last_y)) {
      ++moves;
      EXPECT_GT(e.x, last_x);
      EXPECT_GT(e.y, last_y);
    }
    last_x = e.x;
    last_y = e.y;
  }
  EXPECT_GE(moves, 1u);
  EXPECT_LE(moves, 12u);
  EXPECT_EQ(last_x, 1050);
  EXPECT_EQ(last_y, 600);

  // "down" holds the button on the server until the client releases what it holds.
  ok("wevi_pointer_action", {{"snapshot_token", whole}, {"x", 50}, {"y", 50}, {"action", "down"}});
  ASSERT_TRUE(wevi_test::wait_until([&] { return window_->client().pointer_buttons() == Button1Mask; }));
  client_->release_held_inputs_now();
  EXPECT_TRUE(wevi_test::wait_until([&] { return window_->client().pointer_buttons() == 0u; }));
}

// One notch (120 px, or one tick) is one wheel click, through the tool and a sequence's
// scroll step alike; a negative dy scrolls down (button 5), a negative dx right (7).
TEST_F(PointerScreen, ANotchIsOneWheelClick) {
  const std::string whole = token({{"max_edge", 1280}});
  struct Case {
    json args;
    unsigned button;
    int clicks;
  } cases[] = {
      {json::object(), 5, 1},
      {{{"dy", -120}}, 5, 1},
      {{{"dy", -1}, {"unit", "ticks"}}, 5, 1},
      {{{"dy", 240}}, 4, 2},
      {{{"dy", 3}, {"unit", "ticks"}}, 4, 3},
      {{{"dx", -120}, {"dy", 0}}, 7, 1},
      {{{"dx", 2}, {"dy", 0}, {"unit", "ticks"}}, 6, 2},
  };
  // Wheel clicks seen before the left click that follows the scroll.
  auto wheel_clicks_before_marker = [&]() -> std::vector<unsigned> {
    ok("wevi_pointer_action", {{"snapshot_token", whole}, {"x", 10}, {"y", 10}});
    EXPECT_TRUE(window_->wait_for([](const wevi_test::SeenEvent& e) { return e.type == ButtonPress && e.button == 1; }))
        << window_->seen_text();
    std::vector<unsigned> wheel;
    for (const auto& e : window_->seen()) {
      if (e.type == ButtonPress && e.button == 1) break;
      if (e.type == ButtonPress && e.button >= 4) wheel.push_back(e.button);
    }
    return wheel;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::vector<unsigned> want(static_cast<std::size_t>(c.clicks), c.button);
    window_->forget();
    json args = c.args;
    args["snapshot_token"] = whole;
    args["x"] = 640;
    args["y"] = 360;
    ok("wevi_scroll", args);
    EXPECT_EQ(wheel_clicks_before_marker(), want) << window_->seen_text();

    window_->forget();
    json step = c.args;
    if (step.value("unit", "") == "ticks") continue;  // a sequence's deltas are pixels
    step["kind"] = "scroll";
    step["x"] = 640;
    step["y"] = 360;
    ok("wevi_action_sequence", {{"snapshot_token", whole}, {"steps", json::array({step})}});
    EXPECT_EQ(wheel_clicks_before_marker(), want) << "in a sequence: " << window_->seen_text();
  }
}

TEST_F(PointerScreen, SequenceOfClickTextAndChordReachesTheWindow) {
  const std::string whole = token({{"max_edge", 1280}});
  window_->forget();
  const json r = ok("wevi_action_sequence", {{"snapshot_token", whole},
                                             {"steps",
                                              {{{"kind", "click"}, {"x", 640}, {"y", 360}},
                                               {{"kind", "type"}, {"text", "hi"}},
                                               {{"kind", "key"}, {"key", "p"}, {"modifiers", {"ctrl", "shift"}}}}}});
  EXPECT_EQ(r, (json{{"completed_steps", 3}, {"ok", true}, {"screen_changed", "unknown"}}));
  const auto chord =
      window_->wait_for([](const wevi_test::SeenEvent& e) { return e.type == KeyPress && e.keysym == XK_P; });
  ASSERT_TRUE(chord) << "seen: " << window_->seen_text();
  EXPECT_EQ(chord->state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
  // In order: the click at the centre, pressed and released, then "h" and "i", then the
  // chord. (Pointer packets may leave as datagrams and text and keys by the session; those
  // of a step before text or keys go by the session too, or text could overtake them.)
  std::vector<std::string> seen;
  for (const auto& e : window_->seen()) {
    if (e.type == ButtonPress) seen.push_back("press " + std::to_string(e.x) + "," + std::to_string(e.y));
    if (e.type == ButtonRelease) seen.push_back("release");
    if (e.type == KeyPress && (e.keysym == XK_h || e.keysym == XK_i || e.keysym == XK_P))
      seen.push_back(XKeysymToString(e.keysym));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"press 960,540", "release", "h", "i", "P"}))
      << "seen: " << window_->seen_text();
  EXPECT_TRUE(wevi_test::wait_until([&] { return window_->client().keys_down().empty(); }));
  EXPECT_EQ(window_->client().pointer_buttons(), 0u);
}

}  // namespace
