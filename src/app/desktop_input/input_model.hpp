// What every input path shares: the per-host input bookkeeping and the pure conversions
// (pointer to monitor pixels, wheel deltas to clicks, touch to one pointer, key maps to Linux
// key codes and X11 keysyms).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "app/desktop_host/types.hpp"
#include "proto/wire/input_packet.hpp"

namespace wevi_zivara_app_lib::desktop_host {

// One per host backend, under the backend's lock for a whole dispatch.
struct DesktopInputState {
  double last_x = 0;
  double last_y = 0;
  std::uint8_t held_buttons = 0;    // bit 0 left, 1 right, 2 middle, 3 side, 4 extra
  std::uint8_t held_modifiers = 0;  // bit (usage - 0xE0) of HID modifier keys held
  bool has_position = false;
  bool touch_down = false;
  friend bool operator==(const DesktopInputState&, const DesktopInputState&) = default;
};

}  // namespace wevi_zivara_app_lib::desktop_host

namespace wevi_zivara_app_lib::desktop_host::platform {

using Pointer = wevi_proto::wire::WrpInputPacket::Pointer;

inline constexpr double span_of(std::uint32_t n) { return n >= 2 ? static_cast<double>(n - 1) : 1.0; }

// (monitor x + clamp(x, 0, 65535) / 65535 x span(width), likewise y), unrounded.
std::pair<double, double> map_pointer_to_monitor(const DesktopMonitorInfo& monitor, std::int32_t x, std::int32_t y);

// The remainders of pixel wheel deltas (horizontal, vertical), kept between packets.
class WheelAccumulator {
 public:
  std::pair<std::int32_t, std::int32_t> clicks(float dx, float dy);
  std::pair<float, float> remainders();

 private:
  std::mutex mutex_;
  float horizontal_ = 0, vertical_ = 0;
};
WheelAccumulator& process_wheel_accumulator();

// (horizontal, vertical) clicks, each -12..12: positive vertical scrolls up, positive
// horizontal scrolls right. Pixel deltas use `pixels` (32 pixels a click).
std::pair<std::int32_t, std::int32_t> compute_wheel_clicks(bool line_units, float dx, float dy,
                                                           WheelAccumulator& pixels);

// A touch drives one pointer with the left button held; updates `touch_down`.
std::optional<Pointer> translate_desktop_multitouch_packet(
    const DesktopMonitorInfo& monitor, DesktopInputState& state, bool normalized,
    std::span<const wevi_proto::wire::TouchSlotCommand> contacts);

std::optional<std::uint16_t> hid_usage_to_linux_evdev_keycode(std::uint16_t usage);
// (key code, shift) on a US layout.
std::optional<std::pair<std::uint16_t, bool>> ascii_char_to_linux_evdev(char32_t c);
std::optional<std::uint32_t> hid_usage_to_x11_keysym(std::uint16_t usage);
std::optional<std::pair<std::uint32_t, bool>> ascii_char_to_x11_keysym(char32_t c);

// Modifier keysyms and Linux codes by bit of the HID modifier byte.
inline constexpr std::uint32_t kModifierKeysyms[8] = {0xFFE3, 0xFFE1, 0xFFE9, 0xFFEB, 0xFFE4, 0xFFE2, 0xFFEA, 0xFFEC};
inline constexpr std::uint16_t kModifierCodes[8] = {29, 42, 56, 125, 97, 54, 100, 126};

// Rounded half away from zero, saturated to the signed 32-bit range (NaN gives 0).
std::int32_t round_saturated(double v);

}  // namespace wevi_zivara_app_lib::desktop_host::platform
