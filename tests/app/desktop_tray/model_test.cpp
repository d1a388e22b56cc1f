// The tray's snapshot, texts, menu and hash, and the banner's sizes and places, as
// plain values against the worked numbers.
#include "app/desktop_tray/guard_geometry.hpp"
#include "app/desktop_tray/tray_model.hpp"

namespace {

namespace dt = wevi_zivara_app_lib::desktop_tray;
namespace ah = wevi_zivara_app_lib;
namespace sh = wevi_zivara_app_lib::shell;

ah::ActiveControllerSessionView controller(std::string name, std::string platform) {
  ah::ActiveControllerSessionView c;
  c.client_name = std::move(name);
  c.client_platform = std::move(platform);
  return c;
}

ah::AgentHostStatusView hosting(bool listening, bool paused) {
  ah::AgentHostStatusView v;
  v.listening = listening;
  v.shield_paused = paused;
  v.close_to_tray = false;
  return v;
}

const dt::TrayMenuItem& item(const std::vector<dt::TrayMenuItem>& menu, std::string_view id) {
  for (const auto& i : menu)
    if (i.id == id) return i;
  throw std::runtime_error("no item " + std::string(id));
}

TEST(TraySnapshot, WithoutStateNothingIsHostedAndCloseToTrayReadsOn) {
  const auto s = dt::tray_snapshot(std::nullopt, true);
  EXPECT_FALSE(s.listening);
  EXPECT_EQ(s.active_count, 0u);
  EXPECT_TRUE(s.close_to_tray);
  EXPECT_TRUE(s.autostart);
  EXPECT_EQ(dt::tray_status_text(s), "状态：本机被控未开启");
  EXPECT_EQ(dt::tray_tooltip(s), "Wevi 远程 · 未开启本机被控");
}

TEST(TraySnapshot, StatusAndTooltipTable) {
  auto two = hosting(true, false);
  two.active_controllers = {controller("Alice", "macos"), controller("Bob", "windows")};
  two.pending_approval = ah::PendingControlApprovalView{};
  two.pending_approval->client_name = "Carol";
  two.pending_approval->client_platform = "android";
  auto pending = hosting(true, false);
  pending.pending_approval = two.pending_approval;
  struct Case {
    const char* name;
    ah::AgentHostStatusView view;
    std::string status, tooltip, toggle;
    bool disconnect_enabled;
  } cases[] = {
      {"controllers win over an approval", two, "正在被远控中 (2 台连接 · Alice (macos))",
       "Wevi 远程 · 正在被 Alice (macos) 远控", "关闭本机被控", true},
      {"approval pending", pending, "待确认远控请求 (Carol (android))",
       "Wevi 远程 · 待确认来自 Carol (android) 的远控申请", "关闭本机被控", true},
      {"listening", hosting(true, false), "状态：本机被控已开启（后台待命）", "Wevi 远程 · 本机被控后台待命中",
       "关闭本机被控", false},
      {"listening but paused", hosting(true, true), "状态：本机被控未开启", "Wevi 远程 · 未开启本机被控",
       "开启本机被控", false},
      {"not listening", hosting(false, false), "状态：本机被控未开启", "Wevi 远程 · 未开启本机被控", "开启本机被控",
       false},
  };
  for (const auto& c : cases) {
    const auto s = dt::tray_snapshot(c.view, false);
    EXPECT_EQ(dt::tray_status_text(s), c.status) << c.name;
    EXPECT_EQ(dt::tray_tooltip(s), c.tooltip) << c.name;
    const auto menu = dt::tray_menu_items(s);
    EXPECT_EQ(item(menu, "tray_status").text, c.status) << c.name;
    EXPECT_FALSE(item(menu, "tray_status").enabled) << c.name;
    EXPECT_EQ(item(menu, "tray_toggle_host").text, c.toggle) << c.name;
    EXPECT_EQ(item(menu, "tray_disconnect").enabled, c.disconnect_enabled) << c.name;
  }
}

TEST(TrayMenu, EightItemsThreeSeparatorsInOrderWithTheChecks) {
  auto view = hosting(false, false);
  view.close_to_tray = true;
  const auto menu = dt::tray_menu_items(dt::tray_snapshot(view, false));
  std::vector<std::string> ids;
  for (const auto& i : menu) ids.push_back(i.kind == dt::TrayItemKind::Separator ? "-" : i.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"tray_status", "-", "tray_open", "tray_disconnect", "tray_toggle_host",
                                      "tray_settings", "-", "tray_autostart", "tray_close_to_tray", "-", "tray_quit"}));
  EXPECT_EQ(item(menu, "tray_open").text, "打开 Wevi 远程主界面");
  EXPECT_EQ(item(menu, "tray_settings").text, "安全与后台自启设置...");
  EXPECT_EQ(item(menu, "tray_quit").text, "完全退出 Wevi 远程");
  EXPECT_EQ(item(menu, "tray_autostart").kind, dt::TrayItemKind::Check);
  EXPECT_FALSE(item(menu, "tray_autostart").checked);
  EXPECT_EQ(item(menu, "tray_close_to_tray").text, "关闭窗口时驻留后台托盘");
  EXPECT_TRUE(item(menu, "tray_close_to_tray").checked);
}

TEST(TrayHash, ChangesWithEveryShownFieldAndIsNeverZero) {
  dt::TrayStateSnapshot base;
  base.peer_label = "a (b)";
  std::vector<dt::TrayStateSnapshot> variants(7, base);
  variants[0].listening = true;
  variants[1].active_count = 1;
  variants[2].pending_label = "";  // present though empty
  variants[3].pending_label = "x";
  variants[4].peer_label = "a (c)";
  variants[5].close_to_tray = false;
  variants[6].autostart = true;
  const auto h = dt::tray_snapshot_hash(base);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(dt::tray_snapshot_hash(base), h);
  for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_NE(dt::tray_snapshot_hash(variants[i]), h) << i;
  // The separator keeps the two labels apart.
  dt::TrayStateSnapshot moved = base;
  moved.pending_label = "a";
  moved.peer_label = " (b)";
  dt::TrayStateSnapshot other = base;
  other.pending_label = "";
  EXPECT_NE(dt::tray_snapshot_hash(moved), dt::tray_snapshot_hash(other));
}

TEST(GuardGeometry, SizeTable) {
  EXPECT_EQ(dt::guard_size(true, true), (dt::GuardSize{476, 176}));
  EXPECT_EQ(dt::guard_size(true, false), (dt::GuardSize{476, 176}));
  EXPECT_EQ(dt::guard_size(false, true), (dt::GuardSize{172, 36}));
  EXPECT_EQ(dt::guard_size(false, false), (dt::GuardSize{476, 58}));
}

sh::Monitor monitor(sh::Rect work_area_logical, double scale) {
  sh::Monitor m;
  m.work_area = work_area_logical;
  m.scale = scale;
  return m;
}

TEST(GuardGeometry, AnchorTable) {
  struct Case {
    const char* name;
    sh::Monitor monitor;
    int width;
    std::optional<int> outer_width;
    std::pair<int, int> at;
  } cases[] = {
      {"3840x2112 at scale 2", monitor({0, 0, 1920, 1056}, 2), 476, std::nullopt, {2856, 16}},
      {"scale 1 with an offset", monitor({100, 30, 1820, 1000}, 1), 476, std::nullopt, {1428, 38}},
      {"narrower than the banner", monitor({50, 0, 300, 600}, 1), 476, std::nullopt, {58, 8}},
      {"small width takes the outer width", monitor({0, 0, 1920, 1080}, 1), 40, 300, {1604, 8}},
      {"outer width of 79 is not used", monitor({0, 0, 1920, 1080}, 1), 40, 79, {1428, 8}},
      {"no outer width", monitor({0, 0, 1920, 1080}, 1), 40, std::nullopt, {1428, 8}},
      {"fractional scale rounds", monitor({0, 0, 1000, 800}, 1.5), 172, std::nullopt, {1500 - 258 - 24, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::anchor_top_right(c.monitor, c.width, c.outer_width), c.at) << c.name;
}

// The banner keeps off the main window's top band (its Account, News,
// Feedback and Settings buttons): it goes to the bottom-right corner instead.
TEST(GuardGeometry, PlacementKeepsOffTheMainWindowsButtons) {
  const auto fhd = monitor({0, 0, 1920, 1080}, 1);
  const dt::GuardSize banner{476, 58}, approval{476, 96};
  struct Case {
    const char* name;
    sh::Monitor monitor;
    dt::GuardSize size;
    std::optional<sh::Rect> main;
    std::pair<int, int> at;
  } cases[] = {
      {"no main window shown", fhd, banner, std::nullopt, {1428, 8}},
      {"main window on the left", fhd, banner, sh::Rect{0, 0, 1000, 800}, {1428, 8}},
      {"main window below the banner", fhd, banner, sh::Rect{1200, 100, 700, 800}, {1428, 8}},
      {"main window maximised", fhd, banner, sh::Rect{0, 0, 1920, 1080}, {1428, 1080 - 58 - 8}},
      {"main window's header under the corner", fhd, approval, sh::Rect{1300, 40, 600, 700}, {1428, 1080 - 96 - 8}},
      {"below the band only", fhd, banner, sh::Rect{1300, -60, 600, 700}, {1428, 8}},
      {"scale 2 counts the band in logical pixels",
       monitor({0, 0, 1920, 1056}, 2),
       banner,
       sh::Rect{2000, 120, 1800, 1500},
       {2856, 2112 - 116 - 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::place_banner(c.monitor, c.size, std::nullopt, c.main), c.at) << c.name;
  // A moved main window asks for a new place.
  EXPECT_NE(dt::work_area_key(fhd, sh::Rect{0, 0, 100, 100}), dt::work_area_key(fhd, sh::Rect{10, 0, 100, 100}));
  EXPECT_NE(dt::work_area_key(fhd, sh::Rect{0, 0, 100, 100}), dt::work_area_key(fhd));
}

TEST(GuardGeometry, CollapseKeepsTheRightEdge) {
  const auto wide = monitor({0, 0, 1920, 1056}, 2);
  EXPECT_EQ(dt::keep_right_edge({1000, 40, 952, 116}, 172, 2, wide), std::pair(1608, 40));
  EXPECT_EQ(dt::keep_right_edge({1000, 40, 952, 116}, 172, 2, std::nullopt), std::pair(1608, 40));
  // Limited to the work area less 8 on each side; the left limit wins when they cross.
  EXPECT_EQ(dt::keep_right_edge({3700, 0, 400, 100}, 172, 2, wide), std::pair(3840 - 344 - 8, 0));
  EXPECT_EQ(dt::keep_right_edge({-500, 0, 100, 100}, 172, 2, wide), std::pair(8, 0));
  EXPECT_EQ(dt::keep_right_edge({0, 0, 100, 100}, 476, 1, monitor({0, 0, 300, 300}, 1)), std::pair(8, 0));
}

TEST(GuardGeometry, WorkAreaKeyFollowsAreaAndScale) {
  const auto a = monitor({0, 0, 1920, 1056}, 2);
  EXPECT_EQ(dt::work_area_key(std::nullopt), 0u);
  EXPECT_NE(dt::work_area_key(a), 0u);
  EXPECT_EQ(dt::work_area_key(a), dt::work_area_key(monitor({0, 0, 1920, 1056}, 2)));
  EXPECT_NE(dt::work_area_key(a), dt::work_area_key(monitor({0, 0, 1920, 1050}, 2)));
  EXPECT_NE(dt::work_area_key(a), dt::work_area_key(monitor({0, 0, 1920, 1056}, 1)));
}

}  // namespace
