// The capture thread against a real Xvfb: a known pattern drawn with XPutImage must come back
// pixel by pixel (MIT-SHM and XGetImage), cropped, shrunk, de-duplicated, with the pointer
// drawn in, idle on an injected clock, and across a killed and restarted X server. grim on
// Wayland through a fake.
#include <X11/cursorfont.h>

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/desktop_capture/capture.hpp"
#include "app/desktop_capture/frame_convert.hpp"
#include "app/desktop_host/runner.hpp"
#include "app/desktop_host/tool_box.hpp"
#include "desk.hpp"
#include "support/lsan_x11.hpp"
#include "support/x11_test_window.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using namespace std::chrono_literals;
using capture_tests::Desk;

// A picture where every pixel differs from its neighbours and from the same place shifted.
std::vector<std::uint8_t> pattern(unsigned w, unsigned h, unsigned salt) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      std::uint8_t* q = &p[(std::size_t{y} * w + x) * 4];
      q[0] = static_cast<std::uint8_t>(x * 7 + salt);
      q[1] = static_cast<std::uint8_t>(y * 13 + x / 256);
      q[2] = static_cast<std::uint8_t>((x ^ y) + salt * 3);
      q[3] = 255;
    }
  return p;
}

std::vector<std::uint8_t> crop(const std::vector<std::uint8_t>& full, unsigned full_w, unsigned x0, unsigned y0,
                               unsigned w, unsigned h) {
  std::vector<std::uint8_t> out;
  for (unsigned y = 0; y < h; ++y) {
    const auto* row = &full[(std::size_t{y0 + y} * full_w + x0) * 4];
    out.insert(out.end(), row, row + std::size_t{w} * 4);
  }
  return out;
}

DesktopMonitorInfo monitor(std::uint32_t w, std::uint32_t h, std::int32_t x = 0, std::int32_t y = 0) {
  DesktopMonitorInfo m;
  m.id = "display-0";
  m.name = "Display 1 \u00b7 X11 (Primary)";
  m.width = w;
  m.height = h;
  m.x = x;
  m.y = y;
  return m;
}

// The first frame after `after` whose bytes equal `expected`, within 30 s; keeps polling (which
// also keeps the capture from going idle).
std::optional<CapturedRgbaFrame> wait_frame(ScreenCapture& c, const std::vector<std::uint8_t>& expected,
                                            std::uint32_t after = 0) {
  std::optional<CapturedRgbaFrame> hit;
  wevi_test::wait_until([&] {
    auto f = c.take_captured_rgba(after);
    if (!f) return false;
    after = f->seq;
    if (*f->rgba == expected) hit = f;
    return hit.has_value();
  });
  return hit;
}

// Whether this process created a System V segment of at least `bytes` that is still attached
// (the shared image the X server writes a grab into).
bool own_shm_segment(std::size_t bytes) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    long long key = 0, id = 0, perms = 0, size = 0, cpid = 0, lpid = 0, attached = 0;
    if ((row >> key >> id >> perms >> size >> cpid >> lpid >> attached) && cpid == ::getpid() &&
        static_cast<std::size_t>(size) >= bytes && attached > 0)
      return true;
  }
  return false;
}

class CaptureOnXvfb : public ::testing::TestWithParam<bool> {};

TEST_P(CaptureOnXvfb, PublishesTheDrawnPatternPixelByPixel) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  auto painter = wevi_test::X11Client::open(x->display());
  ASSERT_TRUE(painter);
  const auto picture = pattern(1920, 1080, 1);
  painter->put_rgba(0, 0, 1920, 1080, picture);
  Desk desk(x->display());
  LinuxDesktop desktop(desk.env);
  ScreenCapture capture(desktop, {.allow_shm = GetParam()});
  ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 60));
  const auto first = wait_frame(capture, picture);
  ASSERT_TRUE(first) << "no frame equal to the drawn pattern";
  EXPECT_EQ(first->width, 1920u);
  EXPECT_EQ(first->height, 1080u);
  EXPECT_EQ(capture.latest_frame_seq(), first->seq);
  EXPECT_EQ(own_shm_segment(1920 * 1080 * 4), GetParam()) << "the grab path is not the one asked for";

  // A changed picture is published as the very next number: the unchanged rounds between
  // did not count.
  const auto second_picture = pattern(1920, 1080, 2);
  painter->put_rgba(0, 0, 1920, 1080, second_picture);
  const auto second = wait_frame(capture, second_picture, first->seq);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, first->seq + 1);
  EXPECT_EQ(*first->rgba, picture) << "a published frame changed under its reader";
  EXPECT_FALSE(capture.take_captured_rgba(second->seq));

  // Unchanged, yet a keyframe request publishes it again.
  capture.request_h264_keyframe();
  std::optional<CapturedRgbaFrame> again;
  ASSERT_TRUE(wevi_test::wait_until([&] { return (again = capture.take_captured_rgba(second->seq)).has_value(); }));
  EXPECT_EQ(again->seq, second->seq + 1);
  EXPECT_EQ(*again->rgba, second_picture);

  // A crop by the monitor's offset, then a short-edge limit.
  ASSERT_TRUE(capture.ensure_capture_started(monitor(640, 480, 100, 50), 60));
  const auto cropped = wait_frame(capture, crop(second_picture, 1920, 100, 50, 640, 480));
  ASSERT_TRUE(cropped);
  EXPECT_EQ(std::pair(cropped->width, cropped->height), std::pair(640u, 480u));
  capture.max_height.store(720);
  ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 60));
  const auto small = downscale_rgba_short_edge(1920, 1080, second_picture, 720);
  ASSERT_TRUE(small);
  const auto shrunk = wait_frame(capture, small->rgba);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(std::pair(shrunk->width, shrunk->height), std::pair(1280u, 720u));

  // A stop leaves no frame; after a new start the numbers go on from the last one published, so
  // that the new run's pictures repeat no number a reader already holds.
  const std::uint32_t before_stop = capture.latest_frame_seq();
  capture.stop_capture();
  EXPECT_EQ(capture.latest_frame_seq(), 0u);
  EXPECT_FALSE(capture.take_captured_rgba(0));
  capture.max_height.store(0);
  ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 60));
  const auto restarted = wait_frame(capture, second_picture);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->seq, before_stop + 1);
}

INSTANTIATE_TEST_SUITE_P(ShmAndGetImage, CaptureOnXvfb, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "MitShm" : "XGetImage"; });

// The capture fills its next frame into a buffer no reader holds: frames kept by readers, as
// many as they like or only the newest one (as the host backend keeps), never change, while
// buffers that readers let go of are filled again.
TEST(Capture, FramesThatReadersHoldNeverChange) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  auto painter = wevi_test::X11Client::open(x->display());
  ASSERT_TRUE(painter);
  Desk desk(x->display());
  LinuxDesktop desktop(desk.env);
  ScreenCapture capture(desktop);
  ASSERT_TRUE(capture.ensure_capture_started(monitor(640, 480), 120));
  std::vector<std::vector<std::uint8_t>> pictures;
  for (unsigned salt = 1; salt <= 16; ++salt) pictures.push_back(pattern(640, 480, salt));

  std::vector<CapturedRgbaFrame> all;  // every frame kept
  std::uint32_t seq = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    painter->put_rgba(0, 0, 640, 480, pictures[k]);
    auto f = wait_frame(capture, pictures[k], seq);
    ASSERT_TRUE(f) << "picture " << k;
    seq = f->seq;
    all.push_back(std::move(*f));
  }
  for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(*all[k].rgba, pictures[k]) << "kept frame " << k;
  all.clear();

  std::optional<CapturedRgbaFrame> newest;  // only the newest kept
  std::set<const std::uint8_t*> buffers;
  for (std::size_t k = 8; k < pictures.size(); ++k) {
    painter->put_rgba(0, 0, 640, 480, pictures[k]);
    auto f = wait_frame(capture, pictures[k], seq);
    ASSERT_TRUE(f) << "picture " << k;
    if (newest) {
      EXPECT_EQ(*newest->rgba, pictures[k - 1]) << "the frame kept before picture " << k;
    }
    seq = f->seq;
    buffers.insert(f->rgba->data());
    newest = std::move(f);
  }
  EXPECT_LT(buffers.size(), pictures.size() - 8) << "no buffer was filled again";
}

TEST(Capture, DrawsThePointerIntoTheFrameWhenAsked) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  auto painter = wevi_test::X11Client::open(x->display());
  ASSERT_TRUE(painter);
  const auto picture = pattern(1920, 1080, 5);
  painter->put_rgba(0, 0, 1920, 1080, picture);
  painter->use_font_cursor(XC_hand2, nullptr);
  painter->warp_pointer(1915, 500);  // the image hangs over the right edge
  XFixesCursorImage* cursor = ::XFixesGetCursorImage(painter->get());
  ASSERT_NE(cursor, nullptr);
  auto expected = picture;
  draw_cursor_argb(expected, 1920, 1080, cursor->pixels, cursor->width, cursor->height,
                   std::int64_t{cursor->x} - cursor->xhot, std::int64_t{cursor->y} - cursor->yhot);
  ::XFree(cursor);
  ASSERT_NE(expected, picture);

  Desk desk(x->display());
  LinuxDesktop desktop(desk.env);
  ScreenCapture capture(desktop);
  capture.cursor_in_video.store(true);
  ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 60));
  EXPECT_TRUE(wait_frame(capture, expected)) << "no frame with the pointer drawn in";
  capture.cursor_in_video.store(false);
  capture.request_h264_keyframe();
  EXPECT_TRUE(wait_frame(capture, picture));
}

TEST(Capture, FollowsARootSizeChange) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  Desk desk(x->display());
  desk.box.link_real("xrandr");
  LinuxDesktop desktop(desk.env);
  ScreenCapture capture(desktop);
  ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 60));
  ASSERT_TRUE(wevi_test::wait_until([&] {
    auto f = capture.take_captured_rgba(0);
    return f && f->width == 1920;
  }));
  // A real change of the root's size (xrandr reports failure on Xvfb, yet the root shrinks).
  run_command(desk.env, {"xrandr", {"--fb", "1280x720"}, std::chrono::seconds(30), 0, std::nullopt});
  capture.request_h264_keyframe();
  EXPECT_TRUE(wevi_test::wait_until([&] {
    auto f = capture.take_captured_rgba(0);
    return f && f->width == 1280 && f->height == 720;
  })) << "the crop did not follow the smaller root";
}

TEST(Capture, GoesIdleWithoutPollsOnTheInjectedClock) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  Desk desk(x->display());
  wevi_zivara::rt::ManualClock clock;
  desk.env.clock = &clock;
  LinuxDesktop desktop(desk.env);
  ScreenCapture capture(desktop);
  ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 30));
  ASSERT_TRUE(wevi_test::wait_until([&] { return capture.take_captured_rgba(0).has_value(); }));
  clock.advance(2999ms);
  const std::uint32_t seq = capture.latest_frame_seq();  // before the request: its frame may come at once
  capture.request_h264_keyframe();                       // no poll: the thread must still run at 2,999 ms
  ASSERT_TRUE(wevi_test::wait_until([&] { return capture.latest_frame_seq() > seq; }));
  EXPECT_TRUE(capture.active());
  clock.advance(2ms);
  EXPECT_TRUE(wevi_test::wait_until([&] { return !capture.active(); }));
  // The frame stays; a wake starts again on the stored monitor with a fresh frame.
  EXPECT_TRUE(capture.take_captured_rgba(0));
  const std::uint32_t idle_seq = capture.latest_frame_seq();
  capture.wake_capture(0);
  EXPECT_TRUE(capture.active());
  EXPECT_TRUE(wevi_test::wait_until([&] { return capture.latest_frame_seq() > idle_seq; }));
}

TEST(Capture, RateSettingsAndSequenceOrder) {
  wevi_test::ToolBox box;  // no display at all: nothing is started
  LinuxDesktop desktop(box.env());
  ScreenCapture capture(desktop);
  capture.wake_capture(0);
  EXPECT_EQ(capture.target_fps.load(), 60u);
  capture.wake_capture(5);
  EXPECT_EQ(capture.target_fps.load(), 12u);
  capture.wake_capture(500);
  EXPECT_EQ(capture.target_fps.load(), 120u);
  EXPECT_FALSE(capture.active());                                        // no monitor to start on
  EXPECT_FALSE(capture.ensure_capture_started(monitor(1920, 1080), 0));  // capture not granted
  EXPECT_EQ(capture.target_fps.load(), 120u);
  EXPECT_FALSE(capture.take_captured_rgba(0));
  struct Case {
    std::uint32_t stored, given;
    bool newer;
  };
  for (const Case& c : {Case{1, 0, true}, Case{5, 5, false}, Case{5, 4, true}, Case{4, 5, false},
                        Case{1, 4294967295u, true}, Case{4294967295u, 1, false}})
    EXPECT_EQ(is_newer_frame_seq(c.stored, c.given), c.newer) << c.stored << " vs " << c.given;
}

TEST(CapturePace, OnlyARoundThatGrabbedHoldsTheNextOneBack) {
  const wevi_zivara::rt::MonoTime t0{std::chrono::seconds(100)};
  const std::chrono::nanoseconds period = 83ms;
  RoundPace pace;
  EXPECT_EQ(pace.wait_before_next(t0, period), 0ns) << "no round yet";
  pace.note_round(t0, true);
  EXPECT_EQ(pace.wait_before_next(t0 + 5ms, period), 78ms) << "a grab 5 ms ago";
  EXPECT_EQ(pace.wait_before_next(t0 + 83ms, period), 0ns);
  // Still rounds come at the damage recheck; a change right after one is grabbed at once.
  pace.note_round(t0 + 100ms, false);
  pace.note_round(t0 + 200ms, false);
  EXPECT_EQ(pace.wait_before_next(t0 + 202ms, period), 0ns) << "the last grab was 202 ms ago";
  pace.note_round(t0 + 210ms, true);
  EXPECT_EQ(pace.wait_before_next(t0 + 212ms, period), 81ms);
}

TEST(Capture, EnsureStartedClampsTheRate) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  Desk desk(x->display());
  LinuxDesktop desktop(desk.env);
  ScreenCapture capture(desktop);
  ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 0));
  EXPECT_EQ(capture.target_fps.load(), 12u);
  ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 500));
  EXPECT_EQ(capture.target_fps.load(), 120u);
}

TEST(Capture, SurvivesAKilledXServerAndResumesOnANewOne) {
  auto x = wevi_test::Xvfb::start();
  ASSERT_TRUE(x);
  const std::string display = x->display();
  Desk desk(display);
  LinuxDesktop desktop(desk.env);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    ScreenCapture capture(desktop, {.allow_shm = shm});
    {
      auto painter = wevi_test::X11Client::open(display);
      ASSERT_TRUE(painter);
      painter->put_rgba(0, 0, 1920, 1080, pattern(1920, 1080, 9));
      ASSERT_TRUE(capture.ensure_capture_started(monitor(1920, 1080), 120));
      ASSERT_TRUE(wait_frame(capture, pattern(1920, 1080, 9)));
    }
    // Polls go on meanwhile (as the host's would), so that the capture stays active and has to
    // come back through a new connection, not through a fresh start after going idle. They
    // last until the new picture is waited for (which polls too): a busy machine may take
    // longer than the 3 s idle time to start the server again and paint it.
    std::jthread poller([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        capture.take_captured_rgba(0);
        std::this_thread::sleep_for(5ms);
      }
    });
    x->kill();  // mid-capture
    const std::uint32_t seq = capture.latest_frame_seq();
    ASSERT_TRUE(x->restart()) << "Xvfb did not start again on " << display << ": " << wevi_test::Xvfb::why();
    EXPECT_TRUE(capture.active());
    auto painter = wevi_test::X11Client::open(display);
    ASSERT_TRUE(painter);
    const auto picture = pattern(1920, 1080, shm ? 11 : 12);
    painter->put_rgba(0, 0, 1920, 1080, picture);
    poller.request_stop();
    poller.join();
    const auto resumed = wait_frame(capture, picture, seq);
    ASSERT_TRUE(resumed) << "no frame from the new server";
    EXPECT_GT(resumed->seq, seq);
  }
}

TEST(Capture, WaylandFramesComeFromGrim) {
  wevi_test::ToolBox box;
  // A 64x64 PPM whose every pixel is (10, 20, 30); the log shows which form answered.
  box.logging_script("grim",
                     "case \"$1\" in -g) printf 'P6\\n64 64\\n255\\n'; head -c 12288 /dev/zero | tr '\\0' '\\036' ;; "
                     "*) exit 1 ;; esac");
  HostEnv env = box.env();
  env.set("WAYLAND_DISPLAY", "wayland-0");
  LinuxDesktop desktop(env);
  ScreenCapture capture(desktop);
  capture.wake_capture(0);
  EXPECT_FALSE(capture.active());  // no monitor listed (the fake answers no whole-screen form)
  DesktopMonitorInfo m = monitor(64, 64, 5, 6);
  m.name = "Display 1 \u00b7 Wayland (Primary)";
  // ensure_capture_started asks the probe, which wants grim on PATH and a Wayland display.
  ASSERT_TRUE(capture.ensure_capture_started(m, 60));
  std::vector<std::uint8_t> expected(64 * 64 * 4, 30);
  for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;
  const auto f = wait_frame(capture, expected);
  ASSERT_TRUE(f);
  EXPECT_NE(box.log().find("grim -g 5,6 64x64 -t ppm -"), std::string::npos) << box.log();
}

}  // namespace
