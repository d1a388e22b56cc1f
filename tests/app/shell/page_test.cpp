// What a page of the shell may do: the content policy on its pages, where it
// may navigate, and the frame socket it opens with its own Origin.
#include <asio/co_spawn.hpp>

#include "shell_fixture.hpp"
#include "zivara/client/registry.hpp"
#include "zivara/frame_ws/server.hpp"
#include "zivara/frame_ws/tickets.hpp"

namespace shell_test {

TEST_F(ShellTest, PolicyBlocksInlineScriptsOnPagesOnlyAndAllowsInlineStyles) {
  WebKitWebView* view = open("main");
  ASSERT_TRUE(view);
  EXPECT_EQ(js(view, "return window.inlineRan === true;").value, "false");
  EXPECT_EQ(js(view, "return window.violations;").value, R"(["script-src-elem"])");
  EXPECT_EQ(js(view, "return getComputedStyle(document.getElementById('styled')).color;").value, "\"rgb(1, 2, 3)\"");
  const auto page = js(view, "return (await fetch('/index.html')).headers.get('content-security-policy');");
  EXPECT_EQ(page.value, "\"" + wevi_zivara_app_lib::context::page_policy({}) + "\"") << page.value;
  const auto script = js(view, "return (await fetch('/assets/probe.js')).headers.get('content-security-policy');");
  EXPECT_EQ(script.value, "null");
  const auto fallback = js(view, "const r = await fetch('/no/such/file.js'); return r.headers.get('content-type');");
  EXPECT_EQ(fallback.value, "\"text/html\"");
}

TEST_F(ShellTest, NavigationOffTheAppAndNewWindowsAreRefused) {
  WebKitWebView* view = open("main");
  ASSERT_TRUE(view);
  // (Port 3: the low ports that browsers block outright never reach the policy.)
  js(view, "location.href = 'http://127.0.0.1:3/away'; return 0;");
  ASSERT_TRUE(spin_until([&] { return !external_.empty(); }, 10s));
  EXPECT_EQ(external_[0], "http://127.0.0.1:3/away");
  js(view,
     "const a = document.createElement('a'); a.href = 'https://example.com/y'; document.body.append(a);"
     "a.click(); return 0;");
  ASSERT_TRUE(spin_until([&] { return external_.size() == 2; }, 10s));
  EXPECT_EQ(external_[1], "https://example.com/y");
  // A window the page opens by itself is refused before any address is handed out.
  EXPECT_EQ(js(view, "return window.open('https://example.com/x') === null;").value, "true");
  js(view, "location.href = 'file:///etc/passwd'; return 0;");
  // Still on our page, with one window, and nothing more handed out.
  EXPECT_EQ(js(view, "return location.href;").value, "\"wevi://localhost/index.html\"");
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(external_.size(), 2u);
}

TEST_F(ShellTest, PageOpensTheFrameSocketWithItsOwnOrigin) {
  auto registry = std::make_shared<wevi_zivara::client::ClientRegistry>();
  auto tickets = std::make_shared<wevi_zivara::frame_ws::FrameWsTicketStore>();
  const std::uint16_t port =
      wevi_zivara::frame_ws::spawn_frame_ws_server_on_handle(runtime_.executor(), registry, tickets);
  ASSERT_NE(port, 0);
  WebKitWebView* view = open("main");
  ASSERT_TRUE(view);
  const auto opened = js(view,
                         "return await new Promise((ok, bad) => {"
                         "  const ws = new WebSocket('ws://127.0.0.1:" +
                             std::to_string(port) +
                             "/');"
                             "  ws.onopen = () => { ws.close(); ok(location.origin); };"
                             "  ws.onerror = () => bad('refused');"
                             "});");
  EXPECT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value, "\"wevi://localhost\"");
}

}  // namespace shell_test
