// `wevi_pointer_action` through the MCP SDK's stdio client over the real `wevi-remote
// --mcp`, against our host as a child process showing a private Xvfb with the
// event-recording test window: a click at the centre of a 1280-edge snapshot reaches the
// window at the screen's centre pixel, and an action sequence's double click and text
// follow it.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "sdk_client.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/test_screen.hpp"
#include "support/x11_test_window.hpp"

namespace {

using nlohmann::json;

TEST(PointerOverTheSdk, ClickThroughTheBridge) {
  // Screen, window and host are built in this order and destroyed in reverse, so the host goes
  // before the window and display it works on.
  const auto screen = wevi_test::TestScreen::start();
  ASSERT_TRUE(screen) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  const auto window = wevi_test::X11TestWindow::open(screen->display());
  ASSERT_TRUE(window);
  wevi_test::TempDir root;
  // The plan both captures the screen and sends input, so it needs both permissions.
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH,
                            wevi_test::ChildHostOptions{screen->display(), json{{"mcp_allow_screen_capture", true},
                                                                                {"mcp_allow_gui_input", true}}});
  ASSERT_NE(host.start(), 0) << host.describe();
  // The order matters: operate mode comes first, then the capture, whose snapshot the two later
  // calls refer to by token. Their x and y are pixels of that 1280-wide snapshot.
  const json plan = wevi_test::bridge_plan_for(
      root.path(), host,
      {{{"name", "wevi_set_mode"}, {"arguments", {{"mode", "operate"}}}},
       {{"name", "wevi_screen_capture"}, {"arguments", {{"max_edge", 1280}}}},
       {{"name", "wevi_pointer_action"},
        {"arguments", {{"snapshot_token", "$snapshot_token"}, {"x", 640}, {"y", 360}}}},
       {{"name", "wevi_action_sequence"},
        {"arguments",
         {{"snapshot_token", "$snapshot_token"},
          {"steps", {{{"kind", "double_click"}, {"x", 320}, {"y", 180}}, {{"kind", "type"}, {"text", "ok"}}}}}}}});
  const json out = wevi_test::run_sdk_client(plan);
  ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
  EXPECT_EQ(out.at("errors"), json::array());
  ASSERT_EQ(out.at("calls").size(), 4u) << out.dump(2);
  const json& click = out.at("calls").at(2);
  ASSERT_FALSE(click.at("isError")) << click.dump(2);
  const json& s = click.at("structuredContent");
  EXPECT_EQ(s.at("ok"), true);
  // The screen is 1.5 times the snapshot: 640 * 1.5 = 960 and 360 * 1.5 = 540.
  EXPECT_EQ(s.at("mapped_monitor_px"), json::array({960, 540}));
  EXPECT_TRUE(s.at("confirmation") == "acked" || s.at("confirmation") == "delivered") << s.dump();

  // The event reaches the window apart from the tool's reply, so it is waited for.
  const auto press = window->wait_for([](const wevi_test::SeenEvent& e) { return e.type == ButtonPress; });
  ASSERT_TRUE(press);
  EXPECT_EQ(press->x, 960);
  EXPECT_EQ(press->y, 540);
  EXPECT_TRUE(window->wait_for([](const wevi_test::SeenEvent& e) { return e.type == ButtonRelease; }));

  const json& batch = out.at("calls").at(3);
  ASSERT_FALSE(batch.at("isError")) << batch.dump(2);
  // The whole object is compared, so an extra field fails too. The double click counts as one
  // step.
  EXPECT_EQ(batch.at("structuredContent"), (json{{"completed_steps", 2}, {"ok", true}, {"screen_changed", "unknown"}}));
  // "k" is the last input of the plan; once it is seen, the earlier events are in the record read
  // below.
  ASSERT_TRUE(window->wait_for([](const wevi_test::SeenEvent& e) { return e.type == KeyPress && e.keysym == XK_k; }))
      << "seen: " << window->seen_text();
  std::vector<std::string> seen;
  // Releases and other keys are left out, which keeps the expected list to what the plan asked
  // for.
  for (const auto& e : window->seen()) {
    if (e.type == ButtonPress) seen.push_back("press " + std::to_string(e.x) + "," + std::to_string(e.y));
    if (e.type == KeyPress && (e.keysym == XK_o || e.keysym == XK_k)) seen.push_back(XKeysymToString(e.keysym));
  }
  // One press from the click, then two from the double click at 320 * 1.5 = 480 and 180 * 1.5 =
  // 270, then the text.
  EXPECT_EQ(seen, (std::vector<std::string>{"press 960,540", "press 480,270", "press 480,270", "o", "k"}));
  // No button may stay held once the sequence is over.
  EXPECT_EQ(window->client().pointer_buttons(), 0u);
}

}  // namespace
