// The input conversions as tables: monitor mapping, wheel clicks with their remainders, touch
// to one pointer, and the key maps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/desktop_input/input_model.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host;
using namespace wevi_zivara_app_lib::desktop_host::platform;
using wevi_proto::wire::TouchSlotCommand;

DesktopMonitorInfo monitor(std::uint32_t w, std::uint32_t h, std::int32_t x = 0, std::int32_t y = 0) {
  DesktopMonitorInfo m;
  m.width = w;
  m.height = h;
  m.x = x;
  m.y = y;
  return m;
}

TEST(PointerMapping, SpansTheMonitor) {
  struct Case {
    DesktopMonitorInfo m;
    std::int32_t x, y;
    double ex, ey;
  };
  const Case cases[] = {
      {monitor(1920, 1080, 1920, 0), 65535, 65535, 3839, 1079},
      {monitor(1920, 1080), 0, 0, 0, 0},
      {monitor(1920, 1080), -5, 70000, 0, 1079},  // clamped
      {monitor(1920, 1080, -1920, 10), 32768, 0, -1920 + 32768 / 65535.0 * 1919, 10},
      {monitor(1, 0, 100, 200), 65535, 65535, 101, 201},  // span of 1 and 0 is 1
  };
  for (const Case& c : cases) {
    const auto [x, y] = map_pointer_to_monitor(c.m, c.x, c.y);
    EXPECT_DOUBLE_EQ(x, c.ex);
    EXPECT_DOUBLE_EQ(y, c.ey);
  }
}

TEST(WheelClicks, LineUnits) {
  WheelAccumulator acc;
  struct Case {
    float dx, dy;
    std::pair<std::int32_t, std::int32_t> clicks;
  };
  const Case cases[] = {
      {0, 0.3f, {0, 1}},
      {0, 0.04f, {0, 0}},
      {0, -0.3f, {0, -1}},
      {0, 2.5f, {0, 3}},
      {0, 40, {0, 12}},
      {1, 0, {-1, 0}},
      {-2, 0, {2, 0}},
      {0, -0.05f, {0, -1}},
      {std::numeric_limits<float>::quiet_NaN(), 1, {0, 0}},
      {0, std::numeric_limits<float>::infinity(), {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_wheel_clicks(true, c.dx, c.dy, acc), c.clicks) << c.dx << "," << c.dy;
  EXPECT_EQ(acc.remainders(), (std::pair<float, float>{0, 0}));
}

TEST(WheelClicks, PixelRemaindersCarryAndReset) {
  WheelAccumulator acc;
  // 10, 10, 10, 10 pixels up: one click at the fourth, remainder 8.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(compute_wheel_clicks(false, 0, 10, acc), (std::pair{0, 0}));
  EXPECT_EQ(compute_wheel_clicks(false, 0, 10, acc), (std::pair{0, 1}));
  EXPECT_EQ(acc.remainders().second, 8);
  // A change of direction resets the remainder before adding.
  EXPECT_EQ(compute_wheel_clicks(false, 0, -5, acc), (std::pair{0, 0}));
  EXPECT_EQ(acc.remainders().second, -5);
  // Tiny deltas change nothing.
  EXPECT_EQ(compute_wheel_clicks(false, 0, 0.005f, acc), (std::pair{0, 0}));
  EXPECT_EQ(acc.remainders().second, -5);
  // 32 pixels or more: rounded clicks, clamped, remainder cleared.
  EXPECT_EQ(compute_wheel_clicks(false, 0, 400, acc), (std::pair{0, 12}));
  EXPECT_EQ(acc.remainders().second, 0);
  EXPECT_EQ(compute_wheel_clicks(false, 0, 48, acc), (std::pair{0, 2}));
  // Horizontal uses -dx: a positive dx scrolls left.
  EXPECT_EQ(compute_wheel_clicks(false, 40, 0, acc), (std::pair{-1, 0}));
  for (int i = 0; i < 3; ++i) compute_wheel_clicks(false, -20, 0, acc);
  EXPECT_EQ(acc.remainders().first, 28);  // 20, 40 -> 1 click and 8, then 28
}

TEST(Multitouch, OneContactDrivesTheLeftButton) {
  const auto m = monitor(1920, 1080);
  DesktopInputState state;
  state.held_buttons = 0x04;
  std::vector<TouchSlotCommand> down{{0, 7, 959, 539, 10}};
  auto p = translate_desktop_multitouch_packet(m, state, false, down);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->relative);
  EXPECT_EQ(p->buttons, 0x05);
  EXPECT_EQ(p->x_or_dx, 959 * 65535 / 1919);
  EXPECT_EQ(p->y_or_dy, 539 * 65535 / 1079);
  EXPECT_TRUE(state.touch_down);
  // Lifted at its position: released there.
  std::vector<TouchSlotCommand> lifted{{0, -1, 100, 200, 0}};
  p = translate_desktop_multitouch_packet(m, state, true, lifted);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Pointer{false, 0x04, 100, 200}));
  EXPECT_FALSE(state.touch_down);
  // No touch while none was down: nothing.
  EXPECT_FALSE(translate_desktop_multitouch_packet(m, state, true, lifted));
  // A lift reported with two contacts: a zero relative move releases.
  translate_desktop_multitouch_packet(m, state, true, down);
  std::vector<TouchSlotCommand> two{{0, -1, 5, 5, 0}, {1, -1, 6, 6, 0}};
  p = translate_desktop_multitouch_packet(m, state, true, two);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Pointer{true, 0x04, 0, 0}));
  // One lifted contact at (0, 0) with tracking id -1: also the relative release.
  translate_desktop_multitouch_packet(m, state, true, down);
  std::vector<TouchSlotCommand> origin{{0, -1, 0, 0, 0}};
  EXPECT_EQ(*translate_desktop_multitouch_packet(m, state, true, origin), (Pointer{true, 0x04, 0, 0}));
}

TEST(KeyMaps, HidUsagesToLinuxCodesAndKeysyms) {
  struct Case {
    std::uint16_t usage;
    std::optional<std::uint16_t> code;
    std::optional<std::uint32_t> keysym;
  };
  const Case cases[] = {
      {0x04, 30, 0x61},
      {0x1D, 44, 0x7A},
      {0x1E, 2, 0x31},
      {0x26, 10, 0x39},
      {0x27, 11, 0x30},
      {0x28, 28, 0xFF0D},
      {0x2C, 57, 0x20},
      {0x32, 43, 0x5C},
      {0x3A, 59, 0xFFBE},
      {0x43, 68, 0xFFC7},
      {0x44, 87, 0xFFC8},
      {0x45, 88, 0xFFC9},
      {0x46, 99, 0xFF61},
      {0x4C, 111, 0xFFFF},
      {0x52, 103, 0xFF52},
      {0x59, 79, 0xFFB1},
      {0x61, 73, 0xFFB9},
      {0x62, 82, 0xFFB0},
      {0x64, 86, 0x3C},
      {0x65, 127, 0xFF67},
      {0x68, 183, 0xFFCA},
      {0x73, 194, 0xFFD5},
      {0x7F, 113, 0x1008FF12},
      {0x81, 114, 0x1008FF11},
      {0xE0, 29, 0xFFE3},
      {0xE6, 100, 0xFFEA},
      {0xE7, 126, 0xFFEC},
      {0x00, std::nullopt, std::nullopt},
      {0x66, std::nullopt, std::nullopt},
      {0x74, std::nullopt, std::nullopt},
      {0xE8, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hid_usage_to_linux_evdev_keycode(c.usage), c.code) << std::hex << c.usage;
    EXPECT_EQ(hid_usage_to_x11_keysym(c.usage), c.keysym) << std::hex << c.usage;
  }
}

TEST(KeyMaps, AsciiToLinuxCodesAndKeysyms) {
  struct Case {
    char32_t c;
    std::optional<std::pair<std::uint16_t, bool>> code;
    std::optional<std::pair<std::uint32_t, bool>> keysym;
  };
  const Case cases[] = {
      {U'a', std::pair{30, false}, std::pair{0x61u, false}},
      {U'A', std::pair{30, true}, std::pair{0x61u, true}},
      {U'0', std::pair{11, false}, std::pair{0x30u, false}},
      {U'!', std::pair{2, true}, std::pair{0x31u, true}},
      {U'@', std::pair{3, true}, std::pair{0x32u, true}},
      {U'~', std::pair{41, true}, std::pair{0x60u, true}},
      {U'\n', std::pair{28, false}, std::pair{0xFF0Du, false}},
      {U'\r', std::pair{28, false}, std::pair{0xFF0Du, false}},
      {127, std::pair{14, false}, std::pair{0xFF08u, false}},
      {U'"', std::pair{40, true}, std::pair{0x27u, true}},
      {U'\\', std::pair{43, false}, std::pair{0x5Cu, false}},
      {U'?', std::pair{53, true}, std::pair{0x2Fu, true}},
      {U'\u00e9', std::nullopt, std::nullopt},
      {0x1B, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto code = ascii_char_to_linux_evdev(c.c);
    const auto keysym = ascii_char_to_x11_keysym(c.c);
    ASSERT_EQ(code.has_value(), c.code.has_value()) << static_cast<std::uint32_t>(c.c);
    if (code) {
      EXPECT_EQ(*code, (std::pair<std::uint16_t, bool>(c.code->first, c.code->second)));
    }
    EXPECT_EQ(keysym, c.keysym) << static_cast<std::uint32_t>(c.c);
  }
}

}  // namespace
