// The capture from the X server's damage reports against whole-screen grabs of the same Xvfb:
// after every change of a table (one pixel, one row, a region, the whole screen, a repaint of
// the same pixels, a change while both were idle, a root size change) both hold the same frame
// under the same sequence number, and the still packets made of them are the same bytes. A
// screen that changes nowhere costs the damage-driven capture no grab at all.
#include <X11/Xutil.h>

#include <array>
#include <cstdlib>
#include <functional>

#include "app/desktop_capture/capture.hpp"
#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/tool_box.hpp"
#include "desk.hpp"
#include "support/x11_test_window.hpp"
#include "support/xvfb.hpp"
#include "zivara/media/still_encoders.hpp"

namespace capture_damage {  // named: the test sources are built as one unit

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;
using capture_tests::Desk;

constexpr unsigned kW = 800, kH = 600;

// The test's copy of the screen: what it drew, as RGBA.
struct Screen {
  unsigned w = kW, h = kH;
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(std::size_t{kW} * kH * 4, 0);

  struct Rect {
    unsigned x, y, w, h, salt;
  };
  // Draws each rectangle with `salt`'s pattern, on the X server (all at once: the server is
  // grabbed meanwhile, so a capture sees all or none of them) and here.
  void draw(wevi_test::X11Client& x, std::initializer_list<Rect> rects) {
    Display* d = x.get();
    GC gc = ::XCreateGC(d, x.root(), 0, nullptr);
    ::XGrabServer(d);
    for (const Rect& r : rects) {
      const int screen = DefaultScreen(d);
      char* data = static_cast<char*>(std::malloc(std::size_t{r.w} * r.h * 4));
      XImage* image = ::XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, data, r.w, r.h,
                                     32, static_cast<int>(r.w * 4));
      for (unsigned j = 0; j < r.h; ++j)
        for (unsigned i = 0; i < r.w; ++i) {
          std::uint8_t* p = &rgba[(std::size_t{r.y + j} * w + r.x + i) * 4];
          p[0] = static_cast<std::uint8_t>(i * 7 + r.salt);
          p[1] = static_cast<std::uint8_t>(j * 13 + r.salt * 5);
          p[2] = static_cast<std::uint8_t>((i ^ j) + r.salt * 3);
          p[3] = 255;
          XPutPixel(image, i, j, (static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2]);
        }
      ::XPutImage(d, x.root(), gc, image, 0, 0, static_cast<int>(r.x), static_cast<int>(r.y), r.w, r.h);
      XDestroyImage(image);  // frees `data` too
    }
    ::XUngrabServer(d);
    ::XFreeGC(d, gc);
    ::XSync(d, False);
  }
};

DesktopMonitorInfo monitor() {
  DesktopMonitorInfo m;
  m.id = "display-0";
  m.width = kW;
  m.height = kH;
  return m;
}

// One capture and what it published, frame by frame.
struct Watched {
  Watched(LinuxDesktop& desktop, bool damage) : capture(desktop, {.allow_damage = damage}) {}
  ScreenCapture capture;
  std::vector<CapturedRgbaFrame> frames;

  // Polls until a frame with `expected` is published (any after it are kept too); false at 30 s.
  bool reach(const Screen& expected) {
    return wevi_test::wait_until([&] {
      take();
      return !frames.empty() && frames.back().width == expected.w && frames.back().height == expected.h &&
             *frames.back().rgba == expected.rgba;
    });
  }
  void take() {
    if (auto f = capture.take_captured_rgba(frames.empty() ? 0 : frames.back().seq)) frames.push_back(*f);
  }
};

// The still packets of a frame sequence: zlib RGBA and the WAN RGB565 chain.
std::vector<std::vector<std::uint8_t>> packets(const std::vector<CapturedRgbaFrame>& frames) {
  std::vector<std::vector<std::uint8_t>> out;
  std::optional<wevi_zivara::server::WanStillState> state;
  for (const auto& f : frames) {
    out.push_back(wevi_zivara::server::encode_video_frame_packet(*f.rgba, f.width, f.height, f.seq, 0, 0));
    auto wan = wevi_zivara::server::encode_wan_rgb565_packet_quantized(*f.rgba, f.width, f.height, f.seq, 0, 0,
                                                                       std::move(state));
    state = std::move(wan.state);
    out.push_back(wan.packet.value_or(std::vector<std::uint8_t>{}));
  }
  return out;
}

struct Step {
  const char* name;
  std::function<void(wevi_test::X11Client&, Screen&, Desk&, Watched&, Watched&)> apply;
  bool small = false;  // the damage rounds know where the picture changed
};

// `before` with the pixels of `after` inside `rects` laid over it.
std::vector<std::uint8_t> lay(const CapturedRgbaFrame& before, const CapturedRgbaFrame& after,
                              const std::vector<FrameRect>& rects) {
  std::vector<std::uint8_t> out = *before.rgba;
  for (const FrameRect& r : rects)
    for (unsigned y = 0; y < r.h; ++y) {
      const std::size_t at = ((std::size_t{r.y0 + y} * after.width) + r.x0) * 4;
      std::copy_n(after.rgba->begin() + at, std::size_t{r.w} * 4, out.begin() + at);
    }
  return out;
}

TEST(CaptureDamage, SameFramesSequenceNumbersAndPacketsAsWholeScreenGrabs) {
  auto x = wevi_test::Xvfb::start("800x600x24");
  ASSERT_TRUE(x);
  auto client = wevi_test::X11Client::open(x->display());
  ASSERT_TRUE(client);
  Desk desk(x->display());
  desk.box.link_real("xrandr");
  LinuxDesktop desktop(desk.env);
  Screen screen;
  screen.draw(*client, {{0, 0, kW, kH, 1}});
  Watched damage(desktop, true), whole(desktop, false);
  ASSERT_TRUE(damage.capture.ensure_capture_started(monitor(), 60));
  ASSERT_TRUE(whole.capture.ensure_capture_started(monitor(), 60));

  const Step steps[] = {
      {"first frame", [](auto&, auto&, auto&, auto&, auto&) {}},
      {"one pixel", [](auto& c, auto& s, auto&, auto&, auto&) { s.draw(c, {{417, 233, 1, 1, 2}}); }, true},
      {"one row", [](auto& c, auto& s, auto&, auto&, auto&) { s.draw(c, {{0, 599, kW, 1, 3}}); }, true},
      {"a region", [](auto& c, auto& s, auto&, auto&, auto&) { s.draw(c, {{120, 80, 200, 150, 4}}); }, true},
      {"two regions apart",
       [](auto& c, auto& s, auto&, auto&, auto&) { s.draw(c, {{10, 10, 30, 30, 5}, {700, 500, 60, 40, 6}}); }, true},
      {"the whole screen", [](auto& c, auto& s, auto&, auto&, auto&) { s.draw(c, {{0, 0, kW, kH, 7}}); }},
      {"the same pixels again", [](auto& c, auto& s, auto&, auto&, auto&) { s.draw(c, {{0, 0, 200, 150, 7}}); }},
      {"a change while idle",
       [](auto& c, auto& s, auto&, auto& a, auto& b) {
         // Nobody polls: both go idle, then the screen changes and a wake starts them again.
         ASSERT_TRUE(wevi_test::wait_until([&] { return !a.capture.active() && !b.capture.active(); }));
         s.draw(c, {{300, 300, 50, 50, 8}});
         a.capture.wake_capture(0);
         b.capture.wake_capture(0);
       }},
      {"a smaller root",
       [](auto&, auto& s, auto& d, auto& a, auto& b) {
         // The server shrinks the root in more than one step, so a capture running meanwhile may
         // show a state between them that the other never saw: both resize while idle and wake
         // once it is done. xrandr reports failure on Xvfb, yet the root shrinks; what it then
         // shows is the server's.
         ASSERT_TRUE(wevi_test::wait_until([&] { return !a.capture.active() && !b.capture.active(); }));
         run_command(d.env, {"xrandr", {"--fb", "640x480"}, std::chrono::seconds(30), 0, std::nullopt});
         a.capture.wake_capture(0);
         b.capture.wake_capture(0);
         ASSERT_TRUE(wevi_test::wait_until([&] {
           a.take();
           return a.frames.back().width == 640;
         }));
         s.w = 640;
         s.h = 480;
         s.rgba = *a.frames.back().rgba;
       }},
      {"a region after the resize", [](auto& c, auto& s, auto&, auto&, auto&) { s.draw(c, {{600, 400, 40, 80, 9}}); },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = damage.frames.size();
    step.apply(*client, screen, desk, damage, whole);
    ASSERT_TRUE(damage.reach(screen)) << "the damage-driven capture did not show the change";
    ASSERT_TRUE(whole.reach(screen)) << "the whole-screen capture did not show the change";
    // Later rounds add nothing while the screen stays.
    const auto rounds = whole.capture.stage_times().rounds;
    ASSERT_TRUE(wevi_test::wait_until([&] { return whole.capture.stage_times().rounds >= rounds + 5; }));
    damage.take();
    whole.take();
    ASSERT_EQ(damage.frames.size(), whole.frames.size());
    for (std::size_t i = 0; i < whole.frames.size(); ++i) {
      EXPECT_EQ(damage.frames[i].seq, whole.frames[i].seq) << "frame " << i;
      EXPECT_TRUE(*damage.frames[i].rgba == *whole.frames[i].rgba) << "frame " << i;
    }
    // What changed since the last step's picture, where the damage rounds know it, is exactly
    // where the pictures differ; a whole grab knows nothing of it.
    if (before == 0) continue;
    const auto& last = damage.frames[before - 1];
    const auto& now = damage.frames.back();
    if (whole.frames[before - 1].id != whole.frames.back().id)
      EXPECT_FALSE(whole.capture.changed_between(whole.frames[before - 1].id, whole.frames.back().id));
    const auto changed = damage.capture.changed_between(last.id, now.id);
    if (step.small) ASSERT_TRUE(changed) << "the damage rounds' rectangles were not kept";
    if (changed) EXPECT_TRUE(lay(last, now, *changed) == *now.rgba) << "a change outside the rectangles";
  }
  EXPECT_EQ(packets(damage.frames), packets(whole.frames));
}

TEST(CaptureDamage, AStillScreenCostsNoGrabAndAChangeWakesTheCapture) {
  auto x = wevi_test::Xvfb::start("800x600x24");
  ASSERT_TRUE(x);
  auto client = wevi_test::X11Client::open(x->display());
  ASSERT_TRUE(client);
  Desk desk(x->display());
  LinuxDesktop desktop(desk.env);
  Screen screen;
  screen.draw(*client, {{0, 0, kW, kH, 1}});
  Watched damage(desktop, true);
  ASSERT_TRUE(damage.capture.ensure_capture_started(monitor(), 120));
  ASSERT_TRUE(damage.reach(screen));
  const auto before = damage.capture.stage_times();
  const auto signalled = damage.capture.frame_signal().version();
  EXPECT_GE(signalled, damage.frames.back().seq) << "every published frame is signalled";
  // Half a second of polls at the pace of a viewer: not one round grabs.
  for (int i = 0; i < 50; ++i) {
    damage.take();
    std::this_thread::sleep_for(10ms);
  }
  const auto still = damage.capture.stage_times();
  EXPECT_EQ(still.rounds, before.rounds);
  EXPECT_EQ(still.grab_ns, before.grab_ns);
  EXPECT_EQ(damage.capture.frame_signal().version(), signalled) << "nothing published, nothing signalled";
  // A change comes through, grabbed as the small rectangle it is, and signalled.
  screen.draw(*client, {{50, 60, 16, 16, 2}});
  ASSERT_TRUE(damage.reach(screen));
  EXPECT_EQ(damage.capture.frame_signal().version(), signalled + 1);
  EXPECT_EQ(damage.capture.stage_times().rounds, still.rounds + 1);
  EXPECT_EQ(damage.capture.stage_times().hash_ns, still.hash_ns) << "a damage round hashes nothing";
}

}  // namespace capture_damage
