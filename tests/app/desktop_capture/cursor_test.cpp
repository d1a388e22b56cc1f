// Cursor names and image heuristics as tables, and the shapes XFixes reports for cursors a test
// client names and defines on a real Xvfb.
#include <X11/cursorfont.h>

#include <atomic>

#include "app/desktop_capture/cursor.hpp"
#include "app/desktop_host/tool_box.hpp"
#include "app/desktop_host/x11_lib.hpp"
#include "support/x11_test_window.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;

TEST(CursorNames, TableTrimsAndIgnoresCase) {
  const std::pair<const char*, int> cases[] = {
      {"left_ptr", 0},
      {"Hand2 ", 1},
      {"  POINTER", 1},
      {"xterm", 2},
      {"crosshair", 3},
      {"fleur", 4},
      {"dnd-copy", 5},
      {"sb_h_double_arrow", 6},
      {"ns-resize", 7},
      {"bottom_right_corner", 8},
      {"size_bdiag", 9},
      {"not-allowed", 10},
      {"left_ptr_watch", 11},
      {"blank", 12},
      {"", 14},
      {"hand3", 14},
      {"hand-2", 14},
      {"e29285e634086352946a0e7090d73106", 1},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(classify_xfixes_cursor_name(name), code) << name;
}

struct Picture {
  std::int32_t w = 0, h = 0;
  std::vector<std::uint8_t> mask;
};
// A w x h picture drawn by a predicate.
template <class F>
Picture drawn(int w, int h, F inside) {
  Picture p{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.mask.push_back(inside(x, y) ? 1 : 0);
  return p;
}

TEST(CursorMask, HeuristicsPickTheShape) {
  struct Case {
    const char* name;
    Picture pic;
    int hx, hy;
    int shape;
  };
  const Picture arrow = drawn(12, 20, [](int x, int y) { return x <= y / 2 + 1; });
  // 16 wide, 24 high: a finger 4 wide on the top quarter, a palm 14 wide below.
  const Picture hand = drawn(16, 24, [](int x, int y) { return y < 8 ? (x >= 4 && x < 8) : (x >= 1 && x < 15); });
  const Picture bar = drawn(3, 16, [](int, int) { return true; });
  const Picture cross = drawn(21, 21, [](int x, int y) { return x == 10 || y == 10; });
  const Picture horizontal =
      drawn(24, 9, [](int x, int y) { return y == 4 || std::abs(y - 4) <= std::min(x, 23 - x); });
  const Picture vertical = drawn(9, 24, [](int x, int y) { return x == 4 || std::abs(x - 4) <= std::min(y, 23 - y); });
  const Picture back_diagonal = drawn(16, 16, [](int x, int y) { return std::abs(x - y) <= 1; });
  const Picture forward_diagonal = drawn(16, 16, [](int x, int y) { return std::abs(x + y - 15) <= 1; });
  const Picture block = drawn(16, 16, [](int, int) { return true; });
  const std::vector<Case> cases = {
      {"arrow, hotspot top-left", arrow, 0, 0, 0},
      {"hand, hotspot on the top row 5 right", hand, 5, 0, 1},
      {"thin bar, hotspot in the middle", bar, 1, 8, 2},
      {"crosshair", cross, 10, 10, 3},
      {"horizontal double arrow", horizontal, 12, 4, 6},
      {"vertical double arrow", vertical, 4, 12, 7},
      {"north-west to south-east", back_diagonal, 8, 8, 8},
      {"north-east to south-west", forward_diagonal, 8, 8, 9},
      {"filled block: move", block, 8, 8, 4},
      {"hotspot far from the centre", block, 15, 15, 0},
      {"nothing set", drawn(8, 8, [](int, int) { return false; }), 0, 0, 12},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_custom_cursor_mask(c.pic.w, c.pic.h, c.hx, c.hy, c.pic.mask), c.shape) << c.name;
  // Inconsistent input: the default arrow.
  EXPECT_EQ(classify_custom_cursor_mask(0, 5, 0, 0, block.mask), 0);
  EXPECT_EQ(classify_custom_cursor_mask(16, -1, 0, 0, block.mask), 0);
  EXPECT_EQ(classify_custom_cursor_mask(16, 17, 8, 8, block.mask), 0);  // mask too short
}

TEST(CursorOnXvfb, CursorsByNameAndImage) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  auto client = wevi_test::X11Client::open(x->display());
  ASSERT_TRUE(client);
  client->warp_pointer(400, 300);
  wevi_test::ToolBox box;
  HostEnv env = box.env();
  env.set("DISPLAY", x->display());
  std::atomic<bool> in_video{false};
  CursorTracker tracker(env, in_video);

  client->use_font_cursor(XC_hand2, "Hand2 ");
  XFixesCursorImage* image = ::XFixesGetCursorImage(client->get());
  ASSERT_NE(image, nullptr);
  const CursorShapeInfo hand{image->xhot, image->yhot, 1, true};
  ::XFree(image);
  EXPECT_EQ(tracker.current_cursor_shape(), hand);
  EXPECT_EQ(tracker.current_cursor_shape(), hand);  // nothing changed: the cached answer

  // A change is reported by the server: the tracker follows it within a moment.
  auto shows = [&](const CursorShapeInfo& want) {
    return wevi_test::wait_until([&] { return tracker.current_cursor_shape() == want; });
  };
  // Fully transparent and named as an arrow: hidden.
  client->use_bitmap_cursor(std::vector<std::string>(16, std::string(16, '.')), 0, 0, "left_ptr");
  EXPECT_TRUE(shows(CursorShapeInfo{0, 0, 12, false}));
  // Unnamed thin bar: the heuristics give the text beam.
  client->use_bitmap_cursor(std::vector<std::string>(16, "###"), 1, 8, nullptr);
  EXPECT_TRUE(shows(CursorShapeInfo{1, 8, 2, true}));
  // An unknown name goes to the heuristics too.
  client->use_font_cursor(XC_hand2, "Hand2 ");
  EXPECT_TRUE(shows(hand));
  client->use_bitmap_cursor(std::vector<std::string>(16, "###"), 1, 8, "my-own-cursor");
  EXPECT_TRUE(shows(CursorShapeInfo{1, 8, 2, true}));

  in_video.store(true);
  EXPECT_EQ(tracker.current_cursor_shape(), (CursorShapeInfo{0, 0, 13, false}));
  in_video.store(false);

  // The server goes away: the arrow, and the process goes on; a new server is asked anew.
  const std::string display = x->display();
  client.reset();
  x->kill();
  EXPECT_EQ(tracker.current_cursor_shape(), CursorShapeInfo{});
  ASSERT_TRUE(x->restart()) << wevi_test::Xvfb::why();
  client = wevi_test::X11Client::open(display);
  ASSERT_TRUE(client);
  client->use_font_cursor(XC_xterm, nullptr);  // the cursor font names its shapes: "xterm"
  EXPECT_TRUE(wevi_test::wait_until([&] { return tracker.current_cursor_shape().shape == 2; }));
}

// The process's XFixes entries with the image fetch counted.
std::atomic<int> g_image_fetches{0};
XFixesCursorImage* counted_fetch(Display* d) {
  ++g_image_fetches;
  return XFixesLib::get()->XFixesGetCursorImage(d);
}

TEST(CursorOnXvfb, StillCursorCostsNoImageFetch) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  auto client = wevi_test::X11Client::open(x->display());
  ASSERT_TRUE(client);
  ASSERT_NE(XFixesLib::get(), nullptr);
  XFixesLib counting = *XFixesLib::get();
  counting.XFixesGetCursorImage = &counted_fetch;
  wevi_test::ToolBox box;
  HostEnv env = box.env();
  env.set("DISPLAY", x->display());
  std::atomic<bool> in_video{false};
  CursorTracker tracker(env, in_video, &counting);

  client->use_font_cursor(XC_xterm, nullptr);
  ASSERT_TRUE(wevi_test::wait_until([&] { return tracker.current_cursor_shape().shape == 2; }));
  // Moving the pointer over one window does not change the cursor either.
  const int before = g_image_fetches.load();
  for (int i = 0; i < 40; ++i) {
    client->warp_pointer(100 + i, 200 + i);
    EXPECT_EQ(tracker.current_cursor_shape().shape, 2);
  }
  EXPECT_EQ(g_image_fetches.load(), before);

  client->use_font_cursor(XC_fleur, nullptr);
  EXPECT_TRUE(wevi_test::wait_until([&] { return tracker.current_cursor_shape().shape == 4; }));
  EXPECT_GT(g_image_fetches.load(), before);
  // Asked again without a change: nothing more is fetched.
  const int after = g_image_fetches.load();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tracker.current_cursor_shape().shape, 4);
  EXPECT_EQ(g_image_fetches.load(), after);
}

TEST(CursorOnXvfb, WithoutDisplayTheArrow) {
  wevi_test::ToolBox box;
  std::atomic<bool> in_video{false};
  CursorTracker tracker(box.env(), in_video);
  EXPECT_EQ(tracker.current_cursor_shape(), CursorShapeInfo{});
  in_video.store(true);
  EXPECT_EQ(tracker.current_cursor_shape().shape, 13);
}

}  // namespace
