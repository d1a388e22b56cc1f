// The main window as the configuration gives it, on a real X server: its
// size, title and page, as xdotool and a screenshot see them.
#include <fmt/ranges.h>

#include <fstream>
#include <iterator>

#include "app/shell/render_node.hpp"
#include "shell_fixture.hpp"
#include "support/png_check.hpp"
#include "support/run_program.hpp"
#include "support/wait_until.hpp"

namespace shell_test {
namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "1240x780" for the X window named `title`.
std::string xdotool_size(const std::string& title) {
  const auto found = wevi_test::run_program({"xdotool", "search", "--name", "^" + title + "$"}, "");
  const std::string id = trim(found.out.substr(0, found.out.find('\n')));
  if (id.empty()) return "no window";
  const auto geometry = wevi_test::run_program({"xdotool", "getwindowgeometry", id}, "");
  const auto at = geometry.out.find("Geometry: ");
  return at == std::string::npos ? geometry.out
                                 : trim(geometry.out.substr(at + 10, geometry.out.find('\n', at) - at - 10));
}

// The colour of the root window's pixel at (x, y).
std::array<int, 3> screen_pixel(const std::filesystem::path& dir, int x, int y) {
  const auto file = dir / "screen.png";
  wevi_test::run_program({"import", "-window", "root", file.string()}, "");
  std::ifstream in(file, std::ios::binary);
  const wevi_test::Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (png.size() < 8) return {-1, -1, -1};
  const auto d = wevi_test::decode_png(png);
  if (x < 0 || y < 0 || static_cast<unsigned>(x) >= d.width || static_cast<unsigned>(y) >= d.height)
    return {-1, -1, -1};
  const std::size_t at = (static_cast<std::size_t>(y) * d.width + static_cast<std::size_t>(x)) * 4;
  return {d.rgba[at], d.rgba[at + 1], d.rgba[at + 2]};
}

}  // namespace

TEST_F(ShellTest, MainWindowOpensAtItsSizeWithItsTitleAndShowsThePage) {
  app_->open_configured_windows();
  ASSERT_TRUE(app_->has_window("main"));
  WebKitWebView* view = watch("main");
  ASSERT_TRUE(view);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "wevi://localhost/index.html");
  EXPECT_TRUE(spin_until([&] { return xdotool_size("Wevi Zivara") == "1240x780"; }, 10s))
      << xdotool_size("Wevi Zivara");
  EXPECT_EQ(app_->is_visible("main"), true);

  // The page's background where the window is.
  const auto rect = app_->outer_rect("main");
  ASSERT_TRUE(rect);
  wevi_test::TempDir dir;
  const int cx = rect->x + rect->width / 2, cy = rect->y + rect->height / 2;
  // The first paint of a new web process may come late on a busy machine: the wait is the
  // readiness limit the other tests use.
  EXPECT_TRUE(spin_until([&] { return screen_pixel(dir.path(), cx, cy) == std::array<int, 3>{10, 200, 30}; },
                         wevi_test::kReadyLimit))
      << fmt::format("{}", fmt::join(screen_pixel(dir.path(), cx, cy), ","));

  // Its minimum size goes to the window system in its size hints.
  const auto hints = wevi_test::run_program({"xprop", "-name", "Wevi Zivara", "WM_NORMAL_HINTS"}, "");
  EXPECT_NE(hints.out.find("program specified minimum size: 380 by 540"), std::string::npos) << hints.out;
  EXPECT_EQ(hints.out.find("maximum size"), std::string::npos) << hints.out;
  app_->set_title("main", "Renamed");
  EXPECT_TRUE(spin_until([&] { return xdotool_size("Renamed") != "no window"; }, 10s));
}

TEST_F(ShellTest, WindowsByLabelMonitorsAndClosing) {
  ASSERT_TRUE(open("main"));
  ASSERT_TRUE(open("settings-1", "wevi://localhost/index.html?view=settings"));
  EXPECT_EQ(app_->window_labels(), (std::vector<std::string>{"main", "settings-1"}));
  EXPECT_FALSE(app_->open_window(sh::WindowRequest{wevi_zivara_app_lib::context::kMainWindow, "main", std::nullopt}));
  const auto monitors = app_->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].geometry, (sh::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(monitors[0].scale, 1);
  EXPECT_TRUE(app_->hide("settings-1"));
  EXPECT_EQ(app_->is_visible("settings-1"), false);
  EXPECT_TRUE(app_->close("settings-1"));
  EXPECT_FALSE(app_->has_window("settings-1"));
  EXPECT_FALSE(app_->show("settings-1"));
}

// A machine without a GPU render node gets web views that paint without
// accelerated compositing (software GL there put ~50 ms between a canvas
// call and the window; ui/e2e/remote.test.ts checks the program's page).
TEST(RenderNode, OnlyARenderDeviceCounts) {
  struct Case {
    std::vector<std::string> entries;  // files in the folder; none: no folder at all
    bool folder, found;
  };
  for (const auto& c : {Case{{}, false, false}, Case{{}, true, false}, Case{{"card0"}, true, false},
                        Case{{"card0", "renderD128"}, true, true}, Case{{"renderD129"}, true, true}}) {
    wevi_test::TempDir tmp;
    const auto dri = tmp.path() / "dri";
    if (c.folder) std::filesystem::create_directories(dri);
    for (const auto& e : c.entries) std::ofstream(dri / e).put('\n');
    EXPECT_EQ(wevi_zivara_app_lib::shell::has_gpu_render_node(dri), c.found)
        << c.entries.size() << " entries, folder " << c.folder;
  }
}

}  // namespace shell_test
