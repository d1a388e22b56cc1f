#include "app/desktop_input/input_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wevi_zivara_app_lib::desktop_host::platform {

std::pair<double, double> map_pointer_to_monitor(const DesktopMonitorInfo& m, std::int32_t x, std::int32_t y) {
  const double fx = std::clamp(x, 0, 65535) / 65535.0, fy = std::clamp(y, 0, 65535) / 65535.0;
  return {m.x + fx * span_of(m.width), m.y + fy * span_of(m.height)};
}

std::int32_t round_saturated(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

namespace {

std::int32_t clamp_clicks(float v) { return static_cast<std::int32_t>(std::clamp(v, -12.0f, 12.0f)); }

std::int32_t line_clicks(float d) {
  if (std::fabs(d) < 0.05f) return 0;
  const std::int32_t n = clamp_clicks(std::round(d));
  return n != 0 ? n : (d > 0 ? 1 : -1);
}

std::int32_t pixel_clicks(float d, float& r) {
  if (std::fabs(d) >= 32.0f) {
    r = 0;
    return clamp_clicks(std::round(d / 32.0f));
  }
  if (std::fabs(d) < 0.01f) return 0;
  if (r * d < 0) r = 0;
  const float v = std::clamp(r + d, -640.0f, 640.0f);
  const float n = std::trunc(v / 32.0f);
  r = v - 32.0f * n;
  return clamp_clicks(n);
}

}  // namespace

std::pair<std::int32_t, std::int32_t> WheelAccumulator::clicks(float dx, float dy) {
  std::lock_guard lock(mutex_);
  return {pixel_clicks(-dx, horizontal_), pixel_clicks(dy, vertical_)};
}

std::pair<float, float> WheelAccumulator::remainders() {
  std::lock_guard lock(mutex_);
  return {horizontal_, vertical_};
}

WheelAccumulator& process_wheel_accumulator() {
  static auto* accumulator = new WheelAccumulator();
  return *accumulator;
}

std::pair<std::int32_t, std::int32_t> compute_wheel_clicks(bool line_units, float dx, float dy,
                                                           WheelAccumulator& pixels) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return {0, 0};
  if (line_units) return {line_clicks(-dx), line_clicks(dy)};
  return pixels.clicks(dx, dy);
}

std::optional<Pointer> translate_desktop_multitouch_packet(
    const DesktopMonitorInfo& m, DesktopInputState& state, bool normalized,
    std::span<const wevi_proto::wire::TouchSlotCommand> contacts) {
  auto position = [&](const wevi_proto::wire::TouchSlotCommand& c) {
    if (normalized)
      return std::pair<std::int32_t, std::int32_t>(static_cast<std::int32_t>(c.x), static_cast<std::int32_t>(c.y));
    const auto sw = static_cast<std::uint64_t>(span_of(m.width)), sh = static_cast<std::uint64_t>(span_of(m.height));
    const std::uint64_t x = std::uint64_t{c.x} * 65535 / sw, y = std::uint64_t{c.y} * 65535 / sh;
    return std::pair<std::int32_t, std::int32_t>(static_cast<std::int32_t>(std::min<std::uint64_t>(x, INT32_MAX)),
                                                 static_cast<std::int32_t>(std::min<std::uint64_t>(y, INT32_MAX)));
  };
  const auto touching = std::find_if(contacts.begin(), contacts.end(), [](const auto& c) { return c.active(); });
  if (touching != contacts.end()) {
    state.touch_down = true;
    const auto [x, y] = position(*touching);
    return Pointer{false, static_cast<std::uint8_t>(state.held_buttons | 1), x, y};
  }
  if (!state.touch_down) return std::nullopt;
  state.touch_down = false;
  const auto released = static_cast<std::uint8_t>(state.held_buttons & ~1);
  if (contacts.size() == 1 && (contacts[0].x != 0 || contacts[0].y != 0 || contacts[0].tracking_id >= 0)) {
    const auto [x, y] = position(contacts[0]);
    return Pointer{false, released, x, y};
  }
  return Pointer{true, released, 0, 0};
}

std::optional<std::uint16_t> hid_usage_to_linux_evdev_keycode(std::uint16_t u) {
  static constexpr std::uint16_t kLetters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                                 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
  if (u >= 0x04 && u <= 0x1D) return kLetters[u - 0x04];
  if (u >= 0x1E && u <= 0x26) return static_cast<std::uint16_t>(u - 28);
  if (u >= 0x3A && u <= 0x43) return static_cast<std::uint16_t>(u + 1);
  if (u >= 0x68 && u <= 0x73) return static_cast<std::uint16_t>(u + 79);
  if (u >= 0xE0 && u <= 0xE7) return kModifierCodes[u - 0xE0];
  static constexpr std::pair<std::uint16_t, std::uint16_t> kOthers[] = {
      {0x27, 11},  {0x28, 28},  {0x29, 1},   {0x2A, 14},  {0x2B, 15},  {0x2C, 57},  {0x2D, 12},  {0x2E, 13},
      {0x2F, 26},  {0x30, 27},  {0x31, 43},  {0x32, 43},  {0x33, 39},  {0x34, 40},  {0x35, 41},  {0x36, 51},
      {0x37, 52},  {0x38, 53},  {0x39, 58},  {0x44, 87},  {0x45, 88},  {0x46, 99},  {0x47, 70},  {0x48, 119},
      {0x49, 110}, {0x4A, 102}, {0x4B, 104}, {0x4C, 111}, {0x4D, 107}, {0x4E, 109}, {0x4F, 106}, {0x50, 105},
      {0x51, 108}, {0x52, 103}, {0x53, 69},  {0x54, 98},  {0x55, 55},  {0x56, 74},  {0x57, 78},  {0x58, 96},
      {0x59, 79},  {0x5A, 80},  {0x5B, 81},  {0x5C, 75},  {0x5D, 76},  {0x5E, 77},  {0x5F, 71},  {0x60, 72},
      {0x61, 73},  {0x62, 82},  {0x63, 83},  {0x64, 86},  {0x65, 127}, {0x7F, 113}, {0x80, 115}, {0x81, 114},
  };
  for (const auto& [usage, code] : kOthers)
    if (usage == u) return code;
  return std::nullopt;
}

std::optional<std::pair<std::uint16_t, bool>> ascii_char_to_linux_evdev(char32_t c) {
  if (c == 8 || c == 127) return std::pair<std::uint16_t, bool>{14, false};
  if (c == 9) return std::pair<std::uint16_t, bool>{15, false};
  if (c == 10 || c == 13) return std::pair<std::uint16_t, bool>{28, false};
  if (c == ' ') return std::pair<std::uint16_t, bool>{57, false};
  if (c >= 'a' && c <= 'z') return std::pair{*hid_usage_to_linux_evdev_keycode(0x04 + (c - 'a')), false};
  if (c >= 'A' && c <= 'Z') return std::pair{*hid_usage_to_linux_evdev_keycode(0x04 + (c - 'A')), true};
  if (c >= '1' && c <= '9') return std::pair<std::uint16_t, bool>{static_cast<std::uint16_t>(2 + (c - '1')), false};
  if (c == '0') return std::pair<std::uint16_t, bool>{11, false};
  static constexpr struct {
    char32_t c;
    std::uint16_t code;
    bool shift;
  } kPunct[] = {
      {'-', 12, false},  {'=', 13, false}, {'[', 26, false}, {']', 27, false}, {'\\', 43, false}, {';', 39, false},
      {'\'', 40, false}, {'`', 41, false}, {',', 51, false}, {'.', 52, false}, {'/', 53, false},  {'!', 2, true},
      {'@', 3, true},    {'#', 4, true},   {'$', 5, true},   {'%', 6, true},   {'^', 7, true},    {'&', 8, true},
      {'*', 9, true},    {'(', 10, true},  {')', 11, true},  {'_', 12, true},  {'+', 13, true},   {'{', 26, true},
      {'}', 27, true},   {'|', 43, true},  {':', 39, true},  {'"', 40, true},  {'~', 41, true},   {'<', 51, true},
      {'>', 52, true},   {'?', 53, true},
  };
  for (const auto& p : kPunct)
    if (p.c == c) return std::pair{p.code, p.shift};
  return std::nullopt;
}

std::optional<std::uint32_t> hid_usage_to_x11_keysym(std::uint16_t u) {
  if (u >= 0x04 && u <= 0x1D) return u + 93u;
  if (u >= 0x1E && u <= 0x26) return u + 19u;
  if (u >= 0x3A && u <= 0x45) return 0xFFBEu + (u - 0x3A);
  if (u >= 0x59 && u <= 0x61) return 0xFFB1u + (u - 0x59);
  if (u >= 0x68 && u <= 0x73) return 0xFFCAu + (u - 0x68);
  if (u >= 0xE0 && u <= 0xE7) return kModifierKeysyms[u - 0xE0];
  static constexpr std::pair<std::uint16_t, std::uint32_t> kOthers[] = {
      {0x27, 0x30},       {0x28, 0xFF0D},     {0x29, 0xFF1B},     {0x2A, 0xFF08}, {0x2B, 0xFF09}, {0x2C, 0x20},
      {0x2D, 0x2D},       {0x2E, 0x3D},       {0x2F, 0x5B},       {0x30, 0x5D},   {0x31, 0x5C},   {0x32, 0x5C},
      {0x33, 0x3B},       {0x34, 0x27},       {0x35, 0x60},       {0x36, 0x2C},   {0x37, 0x2E},   {0x38, 0x2F},
      {0x39, 0xFFE5},     {0x46, 0xFF61},     {0x47, 0xFF14},     {0x48, 0xFF13}, {0x49, 0xFF63}, {0x4A, 0xFF50},
      {0x4B, 0xFF55},     {0x4C, 0xFFFF},     {0x4D, 0xFF57},     {0x4E, 0xFF56}, {0x4F, 0xFF53}, {0x50, 0xFF51},
      {0x51, 0xFF54},     {0x52, 0xFF52},     {0x53, 0xFF7F},     {0x54, 0xFFAF}, {0x55, 0xFFAA}, {0x56, 0xFFAD},
      {0x57, 0xFFAB},     {0x58, 0xFF8D},     {0x62, 0xFFB0},     {0x63, 0xFFAE}, {0x64, 0x3C},   {0x65, 0xFF67},
      {0x7F, 0x1008FF12}, {0x80, 0x1008FF13}, {0x81, 0x1008FF11},
  };
  for (const auto& [usage, keysym] : kOthers)
    if (usage == u) return keysym;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, bool>> ascii_char_to_x11_keysym(char32_t c) {
  if (c == 8 || c == 127) return std::pair<std::uint32_t, bool>{0xFF08, false};
  if (c == 9) return std::pair<std::uint32_t, bool>{0xFF09, false};
  if (c == 10 || c == 13) return std::pair<std::uint32_t, bool>{0xFF0D, false};
  if (c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
    return std::pair<std::uint32_t, bool>{static_cast<std::uint32_t>(c), false};
  if (c >= 'A' && c <= 'Z') return std::pair<std::uint32_t, bool>{static_cast<std::uint32_t>(c - 'A' + 'a'), true};
  for (char32_t own : {U'\'', U',', U'-', U'.', U'/', U';', U'=', U'[', U'\\', U']', U'`'})
    if (c == own) return std::pair<std::uint32_t, bool>{static_cast<std::uint32_t>(c), false};
  static constexpr std::pair<char32_t, std::uint32_t> kShifted[] = {
      {'!', 0x31}, {'"', 0x27}, {'#', 0x33}, {'$', 0x34}, {'%', 0x35}, {'^', 0x36}, {'&', 0x37},
      {'*', 0x38}, {'(', 0x39}, {')', 0x30}, {'_', 0x2D}, {'+', 0x3D}, {'{', 0x5B}, {'|', 0x5C},
      {'}', 0x5D}, {':', 0x3B}, {'<', 0x2C}, {'>', 0x2E}, {'?', 0x2F}, {'@', 0x32}, {'~', 0x60},
  };
  for (const auto& [ch, keysym] : kShifted)
    if (ch == c) return std::pair<std::uint32_t, bool>{keysym, true};
  return std::nullopt;
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
