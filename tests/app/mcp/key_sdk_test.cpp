// `wevi_keyboard_key` through the MCP SDK's stdio client over the real `wevi-remote --mcp`,
// against our host as a child process showing a private Xvfb: the chord reaches a test
// window there with both modifiers held, and nothing stays down.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "sdk_client.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/test_screen.hpp"
#include "support/x11_test_window.hpp"

namespace {

using nlohmann::json;

TEST(KeysOverTheSdk, ChordThroughTheBridge) {
  const auto screen = wevi_test::TestScreen::start();
  ASSERT_TRUE(screen) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  const auto window = wevi_test::X11TestWindow::open(screen->display());
  ASSERT_TRUE(window);
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH,
                            wevi_test::ChildHostOptions{screen->display(), json{{"mcp_allow_gui_input", true}}});
  ASSERT_NE(host.start(), 0) << host.describe();
  const json plan = wevi_test::bridge_plan_for(
      root.path(), host,
      {{{"name", "wevi_set_mode"}, {"arguments", {{"mode", "operate"}}}},
       {{"name", "wevi_keyboard_key"}, {"arguments", {{"key", "p"}, {"modifiers", {"ctrl", "shift"}}}}}});
  const json out = wevi_test::run_sdk_client(plan);
  ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
  ASSERT_EQ(out.at("calls").size(), 2u) << out.dump(2);
  const json& r = out.at("calls").at(1);
  EXPECT_FALSE(r.value("isError", false)) << r.dump();
  const json& s = r.at("structuredContent");
  EXPECT_EQ(s.at("ok"), true);
  EXPECT_EQ(s.at("key"), "p");
  EXPECT_EQ(s.at("confirmation"), "acked");
  EXPECT_TRUE(s.at("detail").is_string());

  const auto p = window->wait_for([](const wevi_test::SeenEvent& e) { return e.type == KeyPress && e.keysym == XK_P; });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
  EXPECT_TRUE(wevi_test::wait_until([&] { return window->client().keys_down().empty(); }));
}

}  // namespace
