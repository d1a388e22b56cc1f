// The pointer lock on the real shell in a private Xvfb: where the pointer goes
// (xdotool), whether another X client can still grab it, whether it is drawn
// (XFixes), and when it is let go; the IPC command invoked from the window's own page.
#include "app/pointer_lock/pointer_lock.hpp"
#include "app/pointer_lock/pointer_lock_command.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <gmock/gmock.h>

#include "app/shell/shell_fixture.hpp"
#include "support/run_program.hpp"

// After the shell's headers: Xlib's macros (Bool, Status) would break them.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace shell_test {

// JavaScriptCore releases its own shared pointers through libstdc++'s out-of-line release, which
// the linker takes from the first object that has one: this one, built without the vptr check,
// has one, not a checked copy from a library that would check JavaScriptCore's types.
void release_a_shared_pointer() { std::make_shared<int>(0).reset(); }

namespace {

namespace pl = wevi_zivara_app_lib::pointer_lock::imp;
namespace ctx = wevi_zivara_app_lib::context;

// A second X client, as another program on the desktop.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // Whether this client could take the pointer; a grab it got is given back. Asked with the root
  // as confine-to window: the X server drops the confinement of the grab held when a grab is
  // asked for without one, even when it refuses it.
  bool can_grab_pointer() {
    const ::Window root = DefaultRootWindow(display_);
    const int status =
        XGrabPointer(display_, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, root, None, CurrentTime);
    if (status == GrabSuccess) XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
    return status == GrabSuccess;
  }
  void hold_pointer() {
    XGrabPointer(display_, DefaultRootWindow(display_), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                 None, CurrentTime);
    XSync(display_, False);
  }
  void let_go() {
    XUngrabPointer(display_, CurrentTime);
    XSync(display_, False);
  }
  // Whether the pointer's current image has any pixel that is not fully transparent.
  bool pointer_drawn() {
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    if (!image) return true;
    bool drawn = false;
    for (int i = 0; i < image->width * image->height; ++i)
      if ((image->pixels[i] >> 24) & 0xff) drawn = true;
    XFree(image);
    return drawn;
  }

 private:
  ::Display* display_;
};

// "x:12 y:34 ..." of xdotool getmouselocation, as root coordinates.
std::pair<int, int> mouse_location() {
  const auto run = wevi_test::run_program({"xdotool", "getmouselocation"}, "");
  int x = -1, y = -1;
  std::sscanf(run.out.c_str(), "x:%d y:%d", &x, &y);
  return {x, y};
}

class PointerLockTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(other_.ok());
    pl::release_on_window_events(*app_);
  }
  void TearDown() override {
    pl::restore_unconditional();
    ShellTest::TearDown();
  }
  // A shown window at a known place, its page loaded and mapped.
  void open_at(const std::string& label, int x, int y) {
    ctx::WindowEntry entry = ctx::kMainWindow;
    entry.width = 1000;
    entry.height = 800;
    entry.decorations = false;
    entry.x = x;
    entry.y = y;
    ASSERT_TRUE(open(label, std::nullopt, entry));
    ASSERT_TRUE(spin_until([&] {
      const auto size = app_->inner_size(label);
      return size && size->first == 1000 && size->second == 800 && origin(label);
    }));
  }
  std::optional<std::pair<int, int>> origin(const std::string& label) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(app_->impl().find(label)->window));
    if (!gw || !gdk_window_is_viewable(gw)) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    return std::pair{x, y};
  }
  bool released() { return !pl::POINTER_LOCKED && other_.can_grab_pointer() && other_.pointer_drawn(); }

  OtherClient other_;
};

TEST(PointerLockPoint, FractionsAndRoundingTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double fx, fy;
    int w, h, x, y;
  } cases[] = {
      {0.02, 1.5, 1000, 800, 100, 720},                            // limited to 0.1 and 0.9
      {nan, 0.5, 1000, 800, 500, 400},                             // not a number: the middle
      {inf, -inf, 1000, 800, 500, 400},                            // not finite either
      {0.5, 0.5, 1, 1, 1, 1},                                      // lengths below 3 count as 2
      {0.5, 0.5, 0, -5, 1, 1},          {0.25, 0.75, 3, 3, 1, 2},  // 0.75 and 2.25 rounded
      {0.5, 0.5, 5, 7, 3, 4},                                      // halves away from zero
  };
  for (const auto& c : cases)
    EXPECT_EQ(pl::lock_point(c.fx, c.fy, c.w, c.h), std::pair(c.x, c.y)) << c.fx << " " << c.fy << " " << c.w;
  EXPECT_EQ(wevi_zivara_app_lib::shell::round_to_i32(nan), 0);
  EXPECT_EQ(wevi_zivara_app_lib::shell::round_to_i32(1e12), std::numeric_limits<int>::max());
  EXPECT_EQ(wevi_zivara_app_lib::shell::round_to_i32(-1e12), std::numeric_limits<int>::min());
  EXPECT_EQ(wevi_zivara_app_lib::shell::round_to_i32(-2.5), -3);
}

TEST_F(PointerLockTest, LockPutsThePointerAtTheFractionsGrabsAndHidesIt) {
  open_at("zivara-vm-a", 100, 50);
  const auto at = origin("zivara-vm-a");
  ASSERT_TRUE(at);
  ASSERT_TRUE(pl::set_pointer_lock(*app_, "zivara-vm-a", true, 0.02, 1.5));
  EXPECT_TRUE(pl::POINTER_LOCKED);
  EXPECT_TRUE(spin_until([&] { return mouse_location() == std::pair(at->first + 100, at->second + 720); }, 10s))
      << mouse_location().first << "," << mouse_location().second;
  EXPECT_FALSE(other_.can_grab_pointer());
  EXPECT_TRUE(spin_until([&] { return !other_.pointer_drawn(); }, 10s));

  EXPECT_FALSE(pl::set_pointer_lock(*app_, "zivara-vm-a", false, 0, 0));
  EXPECT_TRUE(spin_until([&] { return released(); }, 10s));
}

// Moves aimed past each side and corner of the window (xdotool, as another program would move
// the pointer): while the lock holds, each ends on the window's nearest edge, and the page still
// sees the pointer move there; once it is let go, each reaches its aim.
TEST_F(PointerLockTest, LockKeepsThePointerInsideTheWindow) {
  open_at("zivara-vm-a", 100, 50);
  WebKitWebView* view = app_->impl().find("zivara-vm-a")->view;
  const auto at = origin("zivara-vm-a");
  ASSERT_TRUE(at);
  const auto [left, top] = *at;
  const int right = left + 1000 - 1, bottom = top + 800 - 1;
  const std::pair<int, int> aims[] = {{20, 400}, {1500, 400}, {500, 10}, {500, 1000}, {1800, 1050}, {5, 5}};
  const auto move_to = [](std::pair<int, int> p) {
    const auto run =
        wevi_test::run_program({"xdotool", "mousemove", std::to_string(p.first), std::to_string(p.second)}, "");
    ASSERT_EQ(run.status.value_or(-1), 0) << run.err;
  };
  ASSERT_TRUE(js(view,
                 "window.lastMove = ''; addEventListener('mousemove', (e) => "
                 "{ window.lastMove = e.clientX + ',' + e.clientY; }); return true;")
                  .ok);
  const auto last_move = [&] { return js(view, "return window.lastMove;").value; };

  ASSERT_TRUE(pl::set_pointer_lock(*app_, "zivara-vm-a", true, 0.5, 0.5));
  ASSERT_TRUE(spin_until([&] { return mouse_location() == std::pair(left + 500, top + 400); }, 10s));
  for (const auto& aim : aims) {
    const std::pair edge(std::clamp(aim.first, left, right), std::clamp(aim.second, top, bottom));
    move_to(aim);
    EXPECT_TRUE(spin_until([&] { return mouse_location() == edge; }, 10s))
        << "aimed at " << aim.first << "," << aim.second << ": " << mouse_location().first << ","
        << mouse_location().second;
    const std::string seen = "\"" + std::to_string(edge.first - left) + "," + std::to_string(edge.second - top) + "\"";
    EXPECT_TRUE(spin_until([&] { return last_move() == seen; }, 10s))
        << "aimed at " << aim.first << "," << aim.second << ": the page saw " << last_move();
  }

  EXPECT_FALSE(pl::set_pointer_lock(*app_, "zivara-vm-a", false, 0, 0));
  ASSERT_TRUE(spin_until([&] { return released(); }, 10s));
  for (const auto& aim : aims) {
    move_to(aim);
    EXPECT_TRUE(spin_until([&] { return mouse_location() == aim; }, 10s))
        << "aimed at " << aim.first << "," << aim.second << ": " << mouse_location().first << ","
        << mouse_location().second;
  }
}

TEST_F(PointerLockTest, RefusedGrabAnswersFalseAndLeavesThePointerShown) {
  open_at("zivara-vm-a", 0, 0);
  other_.hold_pointer();
  EXPECT_FALSE(pl::set_pointer_lock(*app_, "zivara-vm-a", true, 0.5, 0.5));
  EXPECT_FALSE(pl::POINTER_LOCKED);
  other_.let_go();
  EXPECT_TRUE(other_.pointer_drawn());
  EXPECT_TRUE(other_.can_grab_pointer());
  EXPECT_FALSE(app_->impl().find("zivara-vm-a")->cursor_hidden);
}

TEST_F(PointerLockTest, LockingASecondWindowReleasesTheFirst) {
  open_at("zivara-vm-a", 0, 0);
  open_at("zivara-vm-b", 1000, 0);
  ASSERT_TRUE(pl::set_pointer_lock(*app_, "zivara-vm-a", true, 0.5, 0.5));
  ASSERT_TRUE(pl::set_pointer_lock(*app_, "zivara-vm-b", true, 0.5, 0.5));
  const auto b = origin("zivara-vm-b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(spin_until([&] { return mouse_location() == std::pair(b->first + 500, b->second + 400); }, 10s));
  const auto* a = app_->impl().find("zivara-vm-a");
  EXPECT_FALSE(a->grabbed);
  EXPECT_FALSE(a->cursor_hidden);
  EXPECT_TRUE(app_->impl().find("zivara-vm-b")->grabbed);
  EXPECT_FALSE(other_.can_grab_pointer());

  pl::restore_unconditional();
  EXPECT_TRUE(spin_until([&] { return released(); }, 10s));
  EXPECT_FALSE(app_->impl().find("zivara-vm-b")->cursor_hidden);
  pl::restore_unconditional();  // nothing held: only the flag
  EXPECT_FALSE(pl::POINTER_LOCKED);
}

TEST_F(PointerLockTest, ReleasedWhenItsWindowLosesTheFocus) {
  open_at("zivara-vm-a", 0, 0);
  open_at("settings-1", 1000, 0);
  app_->focus("zivara-vm-a");
  ASSERT_TRUE(spin_until([&] { return gtk_window_has_toplevel_focus(app_->impl().find("zivara-vm-a")->window); }, 10s));
  ASSERT_TRUE(pl::set_pointer_lock(*app_, "zivara-vm-a", true, 0.5, 0.5));
  ASSERT_FALSE(other_.can_grab_pointer());
  app_->focus("settings-1");
  EXPECT_TRUE(spin_until([&] { return released(); }, 10s));
  EXPECT_FALSE(app_->impl().find("zivara-vm-a")->grabbed);
}

TEST_F(PointerLockTest, ReleasedWhenItsWindowHidesOrCloses) {
  for (const bool close : {false, true}) {
    open_at(close ? "zivara-vm-closed" : "zivara-vm-hidden", 0, 0);
    const std::string label = close ? "zivara-vm-closed" : "zivara-vm-hidden";
    ASSERT_TRUE(pl::set_pointer_lock(*app_, label, true, 0.5, 0.5));
    ASSERT_FALSE(other_.can_grab_pointer());
    if (close)
      app_->close(label);
    else
      app_->hide(label);
    EXPECT_TRUE(spin_until([&] { return released(); }, 10s)) << label;
  }
}

// The command through the shell's bridge, from the page of the window it locks: the pointer at
// the fractions given, at the middle without them; the answer is whether the window holds it.
TEST_F(PointerLockTest, TheCommandLocksTheCallingWindow) {
  ASSERT_TRUE(wevi_zivara_app_lib::pointer_lock::install_pointer_lock_command(app_->dispatcher(), *app_));
  open_at("zivara-vm-a", 100, 50);
  WebKitWebView* view = app_->impl().find("zivara-vm-a")->view;
  const auto at = origin("zivara-vm-a");
  ASSERT_TRUE(at);
  const auto invoke = [&](const std::string& args) {
    return js(view, "try { return 'ok:' + JSON.stringify(await window.__WEVI__.invoke('set_native_pointer_lock', " +
                        args + ")); } catch (e) { return 'error:' + e; }")
        .value;
  };
  struct Case {
    const char* args;
    int x, y;
  } cases[] = {
      {"{locked: true, fixXPct: 0.25, fixYPct: 0.75}", 250, 600},
      {"{locked: true}", 500, 400},
      {"{locked: true, fixXPct: 0.02}", 100, 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.args), "\"ok:true\"") << c.args;
    EXPECT_TRUE(pl::POINTER_LOCKED) << c.args;
    EXPECT_TRUE(spin_until([&] { return mouse_location() == std::pair(at->first + c.x, at->second + c.y); }, 10s))
        << c.args << ": " << mouse_location().first << "," << mouse_location().second;
    EXPECT_FALSE(other_.can_grab_pointer()) << c.args;
    EXPECT_TRUE(spin_until([&] { return !other_.pointer_drawn(); }, 10s)) << c.args;
  }
  EXPECT_EQ(invoke("{locked: false}"), "\"ok:false\"");
  EXPECT_TRUE(spin_until([&] { return released(); }, 10s));
  EXPECT_THAT(invoke("{fixXPct: 0.5}"), testing::HasSubstr("invalid args `locked`"));
}

}  // namespace
}  // namespace shell_test
