#include "core/input/domain_event.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/input/plain_float.hpp"

namespace wevi_core::input {
namespace {

using error::WeviError;
using Check = std::optional<std::string>;  // the failure message, if any

Check unit(std::string_view field, float v) {
  if (std::isfinite(v) && v >= 0.0f && v <= 1.0f) return std::nullopt;
  return std::string(field) + " must be a finite value within 0.0..=1.0, got " + format_plain_f32(v);
}
Check deflection(std::string_view field, float v) {
  if (std::isfinite(v) && std::abs(v) <= 1.0f) return std::nullopt;
  return std::string(field) + " must be a finite value within -1.0..=1.0, got " + format_plain_f32(v);
}
Check finite(std::string_view field, float v) {
  if (std::isfinite(v)) return std::nullopt;
  return std::string(field) + " must be finite, got " + format_plain_f32(v);
}
Check positive(std::string_view field, float v) {
  if (std::isfinite(v) && v > 0.0f) return std::nullopt;
  return std::string(field) + " must be a finite positive value, got " + format_plain_f32(v);
}
// The first failing check, in order.
template <class... C>
Check first(C... checks) {
  Check out;
  ((out ? void() : void(out = checks())), ...);
  return out;
}

struct Validate {
  Check operator()(const Tap& e) const { return points(e.x_norm, e.y_norm); }
  Check operator()(const RapidTap& e) const { return points(e.x_norm, e.y_norm); }
  Check operator()(const AutoClick& e) const { return points(e.x_norm, e.y_norm); }
  Check operator()(const Joystick& e) const {
    return first([&] { return unit("center_x_norm", e.center_x_norm); },
                 [&] { return unit("center_y_norm", e.center_y_norm); },
                 [&] { return unit("radius_norm", e.radius_norm); }, [&] { return deflection("dx", e.dx); },
                 [&] { return deflection("dy", e.dy); });
  }
  Check operator()(const Swipe& e) const {
    return first([&] { return unit("start_x_norm", e.start_x_norm); },
                 [&] { return unit("start_y_norm", e.start_y_norm); }, [&] { return unit("end_x_norm", e.end_x_norm); },
                 [&] { return unit("end_y_norm", e.end_y_norm); });
  }
  Check operator()(const CameraLook& e) const {
    return first(
        [&] { return unit("anchor_x_norm", e.anchor_x_norm); }, [&] { return unit("anchor_y_norm", e.anchor_y_norm); },
        [&] { return positive("sensitivity", e.sensitivity); }, [&] { return finite("delta_x_norm", e.delta_x_norm); },
        [&] { return finite("delta_y_norm", e.delta_y_norm); });
  }
  Check operator()(const AimedSkill& e) const {
    return first([&] { return unit("origin_x_norm", e.origin_x_norm); },
                 [&] { return unit("origin_y_norm", e.origin_y_norm); },
                 [&] { return unit("range_norm", e.range_norm); }, [&] { return finite("aim_dx", e.aim_dx); },
                 [&] { return finite("aim_dy", e.aim_dy); });
  }
  static Check points(float x, float y) {
    return first([&] { return unit("x_norm", x); }, [&] { return unit("y_norm", y); });
  }
};

// Both clamps leave NaN as it is.
float clamp(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Rounded half away from zero, then saturated into u32 (NaN gives 0).
std::uint32_t to_pixel(float v) {
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967296.0f) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

struct Point {
  float x, y;
  bool down;
};

constexpr float kRestThreshold = 0x1p-23f;

struct Locate {
  Point operator()(const Tap& e) const { return {e.x_norm, e.y_norm, e.pressed}; }
  Point operator()(const RapidTap& e) const { return {e.x_norm, e.y_norm, true}; }
  Point operator()(const AutoClick& e) const { return {e.x_norm, e.y_norm, true}; }
  Point operator()(const Swipe& e) const { return {e.end_x_norm, e.end_y_norm, true}; }
  Point operator()(const Joystick& e) const {
    const float x = e.center_x_norm + e.radius_norm * clamp(e.dx, -1.0f, 1.0f);
    const float y = e.center_y_norm + e.radius_norm * clamp(e.dy, -1.0f, 1.0f);
    return {x, y, std::abs(e.dx) > kRestThreshold || std::abs(e.dy) > kRestThreshold};
  }
  Point operator()(const CameraLook& e) const {
    return {e.anchor_x_norm + e.sensitivity * e.delta_x_norm, e.anchor_y_norm + e.sensitivity * e.delta_y_norm, true};
  }
  Point operator()(const AimedSkill& e) const {
    const float x = e.origin_x_norm + e.range_norm * clamp(e.aim_dx, -1.0f, 1.0f);
    const float y = e.origin_y_norm + e.range_norm * clamp(e.aim_dy, -1.0f, 1.0f);
    return {x, y, e.active};
  }
};

}  // namespace

std::uint32_t InputDomainEvent::slot() const {
  return std::visit([](const auto& e) { return e.slot; }, value_);
}

std::expected<void, WeviError> InputDomainEvent::validate_normalized() const {
  if (Check failure = std::visit(Validate{}, value_))
    return std::unexpected(WeviError(WeviError::Automation{std::move(*failure)}));
  return {};
}

wevi_proto::wire::TouchSlotCommand InputDomainEvent::project_to_resolution(std::uint32_t width,
                                                                           std::uint32_t height) const {
  const Point p = std::visit(Locate{}, value_);
  const float x = clamp(p.x, 0.0f, 1.0f) * static_cast<float>(width);
  const float y = clamp(p.y, 0.0f, 1.0f) * static_cast<float>(height);
  const std::uint32_t s = slot();
  return {
      .slot = s,
      .tracking_id = p.down ? std::bit_cast<std::int32_t>(s) : -1,
      .x = to_pixel(x),
      .y = to_pixel(y),
      .pressure = static_cast<std::uint16_t>(p.down ? 1000 : 0),
  };
}

}  // namespace wevi_core::input
