// The port-forward, system-state, clipboard, UI tree and display tools of the command line's
// MCP host against our host as a child process on a private Xvfb (reached by bookmark): a
// forward to a Python echo server, the clipboard both ways checked with xclip on the host's
// display, the host's telemetry, its displays with a snapshot of the solid screen, and the
// tree it does not offer, all through the engine's JSON-RPC front.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli_fake_hosts.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/tcp_echo.hpp"
#include "support/test_screen.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using wevi_test::ChildHost;
using wevi_test::kFixturePin;

class SysToolsOnOurHost : public FrontFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen_) << "Xvfb did not start: " << wevi_test::Xvfb::why();
    // Screen captures are allowed too.
    child_.emplace(root_.path(), HOST_FIXTURE_PATH,
                   wevi_test::ChildHostOptions{screen_->display(), {{"mcp_allow_screen_capture", true}}});
    ASSERT_NE(child_->start(), 0) << child_->describe();
    save({child_->bookmark()});
    ASSERT_EQ(ok("wevi_connect", {{"host_id", child_->host_id}}).at("host_id"), child_->host_id);
    env_.set("DISPLAY", screen_->display());
  }
  // What xclip reads from the host display's clipboard; none when it failed.
  static std::optional<std::string> xclip_out() {
    const auto r = wevi_test::run_program({"xclip", "-selection", "clipboard", "-o"}, "");
    if (r.status != 0) return std::nullopt;
    return r.out;
  }

  std::unique_ptr<wevi_test::TestScreen> screen_ = wevi_test::TestScreen::start();
  wevi_test::TempDir root_;
  std::optional<ChildHost> child_;
  wevi_test::ScopedEnv env_;
};

TEST_F(SysToolsOnOurHost, ForwardToAnEchoServer) {
  wevi_test::TcpEcho echo;
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  EXPECT_EQ(error_of("wevi_tunnel_open", {{"zivara_host", "127.0.0.1"}, {"zivara_port", echo.port}}).at("code"),
            "MODE_VIEW_ONLY");
  ASSERT_EQ(ok("wevi_set_mode", {{"mode", "background"}}).at("mode"), "background");
  const json tunnel =
      ok("wevi_tunnel_open",
         {{"zivara_host", "127.0.0.1"}, {"zivara_port", echo.port}, {"label", "echo"}, {"ttl_secs", 600}})
          .at("tunnel");
  EXPECT_EQ(tunnel.at("host_id"), child_->host_id);
  EXPECT_EQ(tunnel.at("target_id"), "display-0");
  EXPECT_EQ(tunnel.at("expires_at_ms").get<std::uint64_t>() - tunnel.at("created_at_ms").get<std::uint64_t>(),
            600'000u);
  const auto port = tunnel.at("local_port").get<std::uint16_t>();

  // Two connections, one after the other, each a full round trip through the host.
  std::string payload;
  for (int i = 0; i < 300'000; ++i) payload.push_back(static_cast<char>('!' + i % 90));
  for (int round = 0; round < 2; ++round) {
    const auto back = wevi_test::echo_round_trip(port, payload);
    ASSERT_TRUE(back) << child_->describe() << echo.peer.describe();
    EXPECT_TRUE(*back == payload) << "round " << round;
  }
  ASSERT_TRUE(wevi_test::wait_until([&] {
    const json listed = ok("wevi_tunnel_list", json::object()).at("tunnels");
    return listed.size() == 1 && listed[0].at("total_connections") == 2 &&
           listed[0].at("bytes_tx") == 2 * payload.size() && listed[0].at("bytes_rx") == 2 * payload.size() &&
           listed[0].at("active_streams") == 0;
  })) << ok("wevi_tunnel_list", json::object()).dump();

  EXPECT_EQ(ok("wevi_tunnel_close", {{"tunnel_id", tunnel.at("tunnel_id")}}).at("closed_count"), 1);
  EXPECT_FALSE(wevi_test::echo_round_trip(port, "after close", std::chrono::seconds(5)));
  EXPECT_EQ(ok("wevi_tunnel_list", json::object()).at("tunnels"), json::array());
}

TEST_F(SysToolsOnOurHost, ClipboardBothWays) {
  EXPECT_EQ(error_of("wevi_clipboard_set", {{"text", "x"}}).at("code"), "MODE_VIEW_ONLY");
  ASSERT_EQ(ok("wevi_set_mode", {{"mode", "operate"}}).at("mode"), "operate");
  const std::string text = "agent → host: grüße\nline two";
  EXPECT_EQ(ok("wevi_clipboard_set", {{"text", text}}).at("chars"), 28);
  EXPECT_TRUE(wevi_test::wait_until([&] { return xclip_out() == text; })) << xclip_out().value_or("(xclip failed)");

  // Another program on the host's display takes the clipboard; the agent reads it.
  const std::string theirs = "from xclip\t✓";
  wevi_test::Peer owner({"sh", "-c", "printf '%s' '" + theirs + "' | xclip -selection clipboard -i -quiet"});
  ASSERT_TRUE(wevi_test::wait_until([&] { return xclip_out() == theirs; })) << owner.describe();
  EXPECT_EQ(ok("wevi_clipboard_get", json::object()), (json{{"ok", true}, {"text", theirs}, {"truncated", false}}));
  // Reading needs no more than view mode.
  ASSERT_EQ(ok("wevi_set_mode", {{"mode", "view"}}).at("mode"), "view");
  EXPECT_EQ(ok("wevi_clipboard_get", json::object()).at("text"), theirs);
}

TEST_F(SysToolsOnOurHost, SystemStateIsTheHostsTelemetry) {
  const auto client = host_->get_connected_client(child_->host_id);
  ASSERT_TRUE(client);
  auto term = runtime_.run(
      client->open_terminal("display-0", std::nullopt, std::string("/bin/sh"), std::nullopt, 80, 24, false, false));
  ASSERT_TRUE(term) << term.error() << "\n" << child_->describe();

  const json r = ok("wevi_system_state", json::object());
  EXPECT_EQ(r.at("host_id"), child_->host_id);
  EXPECT_EQ(r.at("target_id"), "display-0");
  EXPECT_EQ(r.at("mode"), "view");
  EXPECT_EQ(r.at("mode_lease_remaining_ms"), nullptr);
  EXPECT_EQ(r.at("session_state").at("mode"), "view");
  EXPECT_EQ(r.at("known_paths").at("home"), child_->home().string());
  const json& t = r.at("telemetry");
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(t.at("hostname"), name);
  EXPECT_EQ(t.at("arch"), "x86_64");
  EXPECT_EQ(t.at("active_terminals"), 1);
  EXPECT_EQ(t.at("screen_locked"), false);
  EXPECT_GE(t.at("cpu_cores").get<std::uint32_t>(), 1u);
  EXPECT_GT(t.at("uptime_secs").get<std::uint64_t>(), 0u);
  EXPECT_GT(t.at("mem_total_bytes").get<std::uint64_t>(), 0u);
  EXPECT_LE(t.at("mem_used_bytes").get<std::uint64_t>(), t.at("mem_total_bytes").get<std::uint64_t>());
  EXPECT_LE(t.at("disk_free_bytes").get<std::uint64_t>(), t.at("disk_total_bytes").get<std::uint64_t>());

  // With a lease running, its remaining time shows.
  ASSERT_EQ(ok("wevi_set_mode", {{"mode", "background"}, {"ttl_ms", 600'000}}).at("mode"), "background");
  const json leased = ok("wevi_system_state", json::object());
  EXPECT_EQ(leased.at("mode"), "background");
  EXPECT_GT(leased.at("mode_lease_remaining_ms").get<std::uint64_t>(), 500'000u);
}

TEST_F(SysToolsOnOurHost, DisplaysAndNoTree) {
  ASSERT_TRUE(screen_->solid()) << "xsetroot";
  const json whole = call("wevi_capture_displays", {{"include_thumbnails", true}, {"max_edge", 960}});
  ASSERT_EQ(whole.at("isError"), false) << whole.dump();
  const json& r = whole.at("structuredContent");
  EXPECT_EQ(r.at("monitor_size"), json::parse("[1920,1080]"));
  EXPECT_EQ(r.at("snapshot_size"), json::parse("[960,540]"));
  ASSERT_EQ(r.at("displays").size(), 1u) << r.dump();
  EXPECT_EQ(r.at("displays")[0].at("target_id"), "display-0");
  EXPECT_EQ(r.at("displays")[0].at("node_kind"), "linux_desktop");
  EXPECT_EQ(r.at("displays")[0].at("resolution"), json::parse("[1920,1080]"));
  // Xvfb's one mode, and the common sizes up to it that the host can give its framebuffer, largest first.
  json modes = json::array({{{"width", 1920}, {"height", 1080}, {"is_native", true}}});
  for (const auto& [w, h] : {std::pair{1680, 1050},
                             {1600, 900},
                             {1280, 1024},
                             {1440, 900},
                             {1366, 768},
                             {1280, 800},
                             {1280, 720},
                             {1024, 768},
                             {800, 600}})
    modes.push_back({{"width", w}, {"height", h}, {"is_native", false}});
  EXPECT_EQ(r.at("display_modes"), json::array({{1920, 1080}, {1920, 1080}, modes}));
  const auto png = wevi_test::decode_png_base64(whole.at("content").at(1).at("data").get<std::string>());
  EXPECT_EQ(png.width, 960u);
  EXPECT_EQ(png.height, 540u);
  EXPECT_GT(wevi_test::share_of_colour(png, wevi_test::kSnapshotBlue), 0.99);

  // Our Linux host publishes no accessibility tree.
  EXPECT_EQ(error_of("wevi_ui_tree", json::object()),
            refusal("CAPABILITY_UNSUPPORTED",
                    "target does not expose semantic accessibility tree (supports_a11y_tree=false); use "
                    "wevi_screen_capture or terminal tools"));
}

}  // namespace
