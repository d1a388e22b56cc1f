// The port-forward, system-state, clipboard, display and UI tree tools through the MCP SDK's
// client over the real `wevi-remote --mcp`, with our host as a child process on a private
// Xvfb: a forward the bridge holds carries a Python echo server's bytes while the agent
// waits, the clipboard it writes is read back with xclip, and the displays' snapshot is
// the solid screen.
#include <gtest/gtest.h>

#include <thread>

#include "sdk_client.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/ports.hpp"
#include "support/tcp_echo.hpp"
#include "support/test_screen.hpp"

namespace {

using nlohmann::json;

json planned_call(const std::string& name, json arguments = json::object()) {
  return json{{"name", name}, {"arguments", std::move(arguments)}};
}

TEST(SysToolsThroughTheSdk, OverTheStdioBridge) {
  const auto screen = wevi_test::TestScreen::start();
  ASSERT_TRUE(screen) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  ASSERT_TRUE(screen->solid()) << "xsetroot";
  wevi_test::TcpEcho echo;
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  wevi_test::TempDir root;
  wevi_test::ChildHost host(root.path(), HOST_FIXTURE_PATH, {screen->display(), {{"mcp_allow_screen_capture", true}}});
  ASSERT_NE(host.start(), 0) << host.describe();
  const std::uint16_t local_port = wevi_test::free_port();
  ASSERT_NE(local_port, 0);
  const std::string text = "SDK → host clipboard";
  const json calls = json::array({
      planned_call("wevi_set_mode", {{"mode", "operate"}}),
      planned_call("wevi_system_state"),
      planned_call("wevi_clipboard_set", {{"text", text}}),
      planned_call("wevi_clipboard_get"),
      planned_call(
          "wevi_tunnel_open",
          {{"zivara_host", "127.0.0.1"}, {"zivara_port", echo.port}, {"local_port", local_port}, {"label", "sdk"}}),
      // While the agent waits (no bell rings), the test talks through the forward.
      planned_call("wevi_capabilities", {{"wait_for", "bell"}, {"timeout_ms", 15'000}}),
      planned_call("wevi_tunnel_list"),
      planned_call("wevi_tunnel_close", {{"all", true}}),
      planned_call("wevi_capture_displays", {{"include_thumbnails", true}, {"max_edge", 640}}),
      planned_call("wevi_ui_tree"),
  });
  const json plan = wevi_test::bridge_plan_for(root.path(), host, calls);

  const std::string payload(250'000, 'q');
  std::optional<std::string> echoed;
  std::thread peer([&] {
    wevi_test::wait_until([&] { return wevi_test::bound_here(wevi_test::Proto::Tcp, "127.0.0.1", local_port); });
    echoed = wevi_test::echo_round_trip(local_port, payload);
  });
  const json out = wevi_test::run_sdk_client(plan);
  peer.join();
  ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
  EXPECT_EQ(out.at("errors"), json::array());
  ASSERT_EQ(out.at("calls").size(), calls.size()) << out.dump();
  const json& r = out.at("calls");
  for (std::size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i].at("isError"), false) << r[i].dump();

  const json& state = r[1].at("structuredContent");
  EXPECT_EQ(state.at("host_id"), host.host_id);
  EXPECT_EQ(state.at("mode"), "operate");
  EXPECT_EQ(state.at("known_paths").at("home"), host.home().string());
  EXPECT_FALSE(state.at("telemetry").at("hostname").get<std::string>().empty());

  EXPECT_EQ(r[2].at("structuredContent"), (json{{"chars", 20}, {"ok", true}}));
  EXPECT_EQ(r[3].at("structuredContent"), (json{{"ok", true}, {"text", text}, {"truncated", false}}));
  wevi_test::ScopedEnv env;
  env.set("DISPLAY", screen->display());
  EXPECT_EQ(wevi_test::run_program({"xclip", "-selection", "clipboard", "-o"}, "").out, text)
      << "the host's clipboard holds it after the bridge is gone";

  const json& opened = r[4].at("structuredContent").at("tunnel");
  EXPECT_EQ(opened.at("local_port"), local_port);
  EXPECT_EQ(opened.at("label"), "sdk");
  ASSERT_TRUE(echoed) << host.describe() << echo.peer.describe();
  EXPECT_TRUE(*echoed == payload);
  const json& listed = r[6].at("structuredContent").at("tunnels");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].at("total_connections"), 1);
  EXPECT_EQ(listed[0].at("bytes_tx"), payload.size());
  EXPECT_EQ(listed[0].at("bytes_rx"), payload.size());
  EXPECT_EQ(r[7].at("structuredContent").at("closed_count"), 1);

  // The picture leaves as an image block, the rest as structured content.
  const json& displays = r[8];
  EXPECT_EQ(displays.at("structuredContent").at("snapshot_size"), json::parse("[640,360]"));
  EXPECT_EQ(displays.at("structuredContent").at("displays").size(), 1u);
  EXPECT_FALSE(displays.at("structuredContent").contains("image_base64"));
  ASSERT_EQ(displays.at("content").size(), 2u);
  EXPECT_EQ(displays.at("content")[1].at("mimeType"), "image/png");
  const auto png = wevi_test::decode_png_base64(displays.at("content")[1].at("data").get<std::string>());
  EXPECT_EQ(png.width, 640u);
  EXPECT_GT(wevi_test::share_of_colour(png, wevi_test::kSnapshotBlue), 0.99);

  EXPECT_EQ(r[9].at("isError"), true);
  EXPECT_EQ(r[9].at("structuredContent").at("error").at("code"), "CAPABILITY_UNSUPPORTED");
  EXPECT_EQ(out.at("disconnect").at("ok"), true);
}

}  // namespace
