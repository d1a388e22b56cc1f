// The tray icon on a private session bus with a status-notifier watcher: it
// registers, its exported menu shows the snapshot, and clicks reach the actions
// (the main window shown, hosting started and paused on the real host backend).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/autostart/autostart.hpp"
#include "dbus_calls.hpp"
#include "desktop_fixture.hpp"
#include "indicator_race.hpp"

namespace desktop_test {
namespace {

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::optional<BusMenuItem> find(const std::vector<BusMenuItem>& items, const std::string& label) {
  for (const auto& i : items)
    if (i.label == label) return i;
  return std::nullopt;
}

class TrayTest : public DesktopTest {
 protected:
  // The tray set up and refreshed, and its exported menu once the watcher has it.
  std::optional<BusMenu> set_up_tray() {
    dt::setup_desktop_tray(*desktop_);
    dt::refresh_desktop_tray_and_guard(*desktop_);
    std::optional<BusMenu> menu;
    spin_until([&] { return (menu = BusMenu::of_first_item()) && menu->items().size() == 11; }, 20s);
    return menu;
  }
};

TEST_F(TrayTest, WithoutAWatcherThereIsNoTray) {
  ASSERT_TRUE(stage->tell_watcher("release", "released"));
  dt::setup_desktop_tray(*desktop_);
  EXPECT_FALSE(dt::TRAY_AVAILABLE);
  EXPECT_FALSE(app_->has_tray(dt::kTrayIconId));
  ASSERT_TRUE(stage->tell_watcher("own", "owned"));
  // The refresh goes on without a tray: the UI still hears of it.
  dt::refresh_desktop_tray_and_guard(*desktop_);
  EXPECT_TRUE(spin_until([] { return !g_main_context_pending(nullptr); }, 5s));
}

TEST_F(TrayTest, RegistersWithTheMenuOfTheSnapshot) {
  manage_state();
  ASSERT_TRUE(wevi_zivara_app_lib::autostart::set_autostart_enabled(false));
  const auto menu = set_up_tray();
  ASSERT_TRUE(menu);
  EXPECT_TRUE(dt::TRAY_AVAILABLE);
  const auto items = menu->items();
  std::vector<std::string> labels;
  for (const auto& i : items) labels.push_back(i.type == "separator" ? "-" : i.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"状态：本机被控未开启", "-", "打开 Wevi 远程主界面",
                                              "立即断开当前远控连接", "开启本机被控", "安全与后台自启设置...", "-",
                                              "开机自动启动", "关闭窗口时驻留后台托盘", "-", "完全退出 Wevi 远程"}));
  EXPECT_FALSE(find(items, "状态：本机被控未开启")->enabled);
  EXPECT_FALSE(find(items, "立即断开当前远控连接")->enabled);
  EXPECT_TRUE(find(items, "打开 Wevi 远程主界面")->enabled);
  EXPECT_EQ(find(items, "开机自动启动")->toggle_type, "checkmark");
  EXPECT_EQ(find(items, "开机自动启动")->toggle_state, 0);
  EXPECT_EQ(find(items, "关闭窗口时驻留后台托盘")->toggle_state, 1);

  // Launch at login from the tray: the entry is written and the check follows it.
  ASSERT_TRUE(menu->click("开机自动启动"));
  EXPECT_TRUE(spin_until([&] { return wevi_zivara_app_lib::autostart::is_autostart_enabled(); }, 10s));
  EXPECT_TRUE(spin_until(
      [&] {
        const auto again = BusMenu::of_first_item();
        const auto item = again ? find(again->items(), "开机自动启动") : std::nullopt;
        return item && item->toggle_state == 1;
      },
      10s));
}

// An indicator that heard of the watcher before it had the session bus is left
// without the watcher; it is made anew, with the latest snapshot's menu, and goes
// off the bus first (a later indicator under the same identifier could not be on
// it otherwise).
TEST_F(TrayTest, AnIndicatorLeftWithoutTheWatcherIsMadeAnew) {
  manage_state();
  hold_next_indicator_bus_lookup();
  const auto menu = set_up_tray();
  ASSERT_TRUE(menu);
  EXPECT_TRUE(indicator_bus_lookup_came_late());
  EXPECT_TRUE(find(menu->items(), "状态：本机被控未开启"));
  EXPECT_EQ(registered_items().size(), 1u);
}

TEST_F(TrayTest, OpenShowsTheMainWindow) {
  manage_state();
  ASSERT_TRUE(app_->open_window(sh::WindowRequest{wevi_zivara_app_lib::context::kMainWindow, "main", std::nullopt}));
  app_->hide("main");
  ASSERT_EQ(app_->is_visible("main"), false);
  const auto menu = set_up_tray();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(menu->click("打开 Wevi 远程主界面"));
  EXPECT_TRUE(spin_until([&] { return app_->is_visible("main") == true; }, 10s));
}

TEST_F(TrayTest, ToggleStartsAndPausesTheHostListener) {
  auto& state = manage_state();
  auto& host = *state.agent_host;
  ASSERT_FALSE(host.status_view().listening);
  auto menu = set_up_tray();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(menu->click("开启本机被控"));
  ASSERT_TRUE(spin_until([&] { return host.status_view().listening; }, 10s)) << settings_titles_.size();
  const std::uint16_t port = host.wrp_port;
  EXPECT_TRUE(accepts(port));
  EXPECT_TRUE(spin_until(
      [&] {
        menu = BusMenu::of_first_item();
        return menu && find(menu->items(), "关闭本机被控") && find(menu->items(), "状态：本机被控已开启（后台待命）");
      },
      10s));

  ASSERT_TRUE(menu->click("关闭本机被控"));
  EXPECT_TRUE(spin_until([&] { return host.wrp_port == 0 && host.shield_paused; }, 10s));
  // The listener closes its socket on the runtime once it sees the stop, just after the pause.
  EXPECT_TRUE(spin_until([&] { return !accepts(port); }, 10s));
  EXPECT_TRUE(spin_until(
      [&] {
        menu = BusMenu::of_first_item();
        return menu && find(menu->items(), "开启本机被控");
      },
      10s));
  EXPECT_TRUE(settings_titles_.empty());
}

TEST_F(TrayTest, FailedResumeOpensTheSettingsWindow) {
  auto& state = manage_state();
  auto& host = *state.agent_host;
  // Nothing guards incoming connections: hosting may not start.
  host.set_security_pin(std::nullopt);
  host.dynamic_token_enabled = false;
  host.manual_approval_enabled = false;
  dt::handle_tray_menu_event(*desktop_, "tray_toggle_host");
  EXPECT_FALSE(host.status_view().listening);
  EXPECT_EQ(settings_titles_, std::vector<std::string>{"设置与安全"});
}

TEST_F(TrayTest, TrustedPanelShowsTheMainWindowOnItsSection) {
  auto& state = manage_state();
  auto host = wevi_zivara_app_lib::mcp::GuiMcpBackendHost::application(state_, dt::trusted_ui(*desktop_));
  ASSERT_FALSE(app_->has_window("main"));
  // From an engine task's thread: the window comes on the main thread.
  std::thread agent([&] { EXPECT_TRUE(host->open_trusted_ui_panel("permissions", std::nullopt)); });
  agent.join();
  EXPECT_TRUE(spin_until([&] { return app_->is_visible("main") == true; }, 10s));
  (void)state;
}

TEST_F(TrayTest, QuitAllowsTheExitAndEndsWithZero) {
  dt::handle_tray_menu_event(*desktop_, "tray_quit");
  EXPECT_TRUE(dt::ALLOW_APP_EXIT);
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(TrayTest, CloseToTrayFlipsThePersistedSetting) {
  auto& state = manage_state();
  ASSERT_TRUE(state.agent_host->close_to_tray);
  dt::handle_tray_menu_event(*desktop_, "tray_close_to_tray");
  EXPECT_FALSE(state.agent_host->close_to_tray);
  EXPECT_NE(wevi_test::file_text(state.agent_host->security_settings_path()).find("\"close_to_tray\": false"),
            std::string::npos)
      << wevi_test::file_text(state.agent_host->security_settings_path());
}

}  // namespace
}  // namespace desktop_test
