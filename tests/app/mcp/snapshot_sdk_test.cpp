// `wevi_screen_capture` through the MCP SDK's stdio client over the real `wevi-remote
// --mcp`, against our host as a child process showing a private Xvfb: the picture comes
// as one image block (decoded with libpng), the rest as text and structured content.
#include <gtest/gtest.h>

#include "sdk_client.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/test_screen.hpp"

namespace {

using nlohmann::json;

TEST(SnapshotOverTheSdk, ScreenCaptureThroughTheBridge) {
  const auto screen = wevi_test::TestScreen::start();
  ASSERT_TRUE(screen) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  ASSERT_TRUE(screen->solid());
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH,
                            wevi_test::ChildHostOptions{screen->display(), json{{"mcp_allow_screen_capture", true}}});
  ASSERT_NE(host.start(), 0) << host.describe();
  const json plan =
      wevi_test::bridge_plan_for(root.path(), host,
                                 {{{"name", "wevi_screen_capture"}, {"arguments", {{"max_edge", 640}}}},
                                  {{"name", "wevi_screen_capture"},
                                   {"arguments", {{"rect", {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}}}}},
                                  {{"name", "wevi_screen_capture"},
                                   {"arguments", {{"rect", {{"x", -1}, {"y", 0}, {"width", 1}, {"height", 1}}}}}}});
  const json out = wevi_test::run_sdk_client(plan);
  ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
  EXPECT_EQ(out.at("errors"), json::array());
  ASSERT_EQ(out.at("calls").size(), 3u) << out.dump(2);

  struct Expected {
    std::uint32_t width, height;
    json crop;
  } pictures[] = {{640, 360, {{"height", 1080}, {"width", 1920}, {"x", 0}, {"y", 0}}},
                  {30, 40, {{"height", 40}, {"width", 30}, {"x", 10}, {"y", 20}}}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& r = out.at("calls").at(i);
    EXPECT_FALSE(r.value("isError", false)) << r.dump().substr(0, 1000);
    const json& content = r.at("content");
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content.at(0).at("type"), "text");
    EXPECT_EQ(content.at(0).at("text").get<std::string>().find("image_base64"), std::string::npos);
    ASSERT_EQ(content.at(1).at("type"), "image");
    EXPECT_EQ(content.at(1).at("mimeType"), "image/png");
    const auto png = wevi_test::decode_png_base64(content.at(1).at("data"));
    EXPECT_EQ(png.width, pictures[i].width);
    EXPECT_EQ(png.height, pictures[i].height);
    EXPECT_GE(wevi_test::share_of_colour(png, wevi_test::kSnapshotBlue), 0.99);
    const json& s = r.at("structuredContent");
    EXPECT_EQ(s.at("ok"), true);
    EXPECT_EQ(s.at("snapshot_size"), json::array({pictures[i].width, pictures[i].height}));
    EXPECT_EQ(s.at("monitor_size"), json::array({1920, 1080}));
    EXPECT_EQ(s.at("crop_rect"), pictures[i].crop);
    EXPECT_TRUE(s.at("snapshot_token").get<std::string>().starts_with("snap_"));
  }
  const json& refused = out.at("calls").at(2);
  EXPECT_EQ(refused.at("isError"), true);
  EXPECT_EQ(refused.at("structuredContent").at("error"),
            (json{{"code", "INVALID_ARGUMENT"},
                  {"details", {{"field", "rect.x"}}},
                  {"dirty", false},
                  {"message", "argument 'rect.x' must be at least 0, got -1"},
                  {"retryable", false}}));
  EXPECT_EQ(out.at("disconnect").at("ok"), true);
}

}  // namespace
