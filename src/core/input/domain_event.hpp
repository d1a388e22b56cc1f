// `InputDomainEvent`: one touch gesture in normalized screen coordinates
// (fractions 0.0..1.0 of the target's width and height), independent of the
// target's resolution: a keymap binding's action, or a single event the UI
// sends to a target.
//
// JSON form (internally tagged): {"kind":"tap","slot":0,"x_norm":0.5,...},
// fields in declaration order; readers also take ["tap",0,0.5,0.5,true].
// Every field is required; non-finite floats are written as null (which no
// reader takes back). Reading does not validate.
//
// A plain value of fixed size; all functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/error/wevi_error.hpp"
#include "proto/json/decl.hpp"
#include "proto/wire/touch_slot.hpp"

namespace wevi_core::input {

struct Tap {
  std::uint32_t slot = 0;
  float x_norm = 0, y_norm = 0;
  bool pressed = false;
  friend bool operator==(const Tap&, const Tap&) = default;
};
struct RapidTap {
  std::uint32_t slot = 0;
  float x_norm = 0, y_norm = 0;
  std::uint8_t rate_hz = 0;
  friend bool operator==(const RapidTap&, const RapidTap&) = default;
};
struct AutoClick {
  std::uint32_t slot = 0;
  float x_norm = 0, y_norm = 0;
  std::uint32_t interval_ms = 0;
  friend bool operator==(const AutoClick&, const AutoClick&) = default;
};
struct Joystick {
  std::uint32_t slot = 0;
  float center_x_norm = 0, center_y_norm = 0, radius_norm = 0;
  float dx = 0, dy = 0;  // deflection -1.0..1.0 per axis
  friend bool operator==(const Joystick&, const Joystick&) = default;
};
struct Swipe {
  std::uint32_t slot = 0;
  float start_x_norm = 0, start_y_norm = 0, end_x_norm = 0, end_y_norm = 0;
  std::uint32_t duration_ms = 0;
  friend bool operator==(const Swipe&, const Swipe&) = default;
};
struct CameraLook {
  std::uint32_t slot = 0;
  float anchor_x_norm = 0, anchor_y_norm = 0;
  float sensitivity = 0;  // finite, > 0
  float delta_x_norm = 0, delta_y_norm = 0;
  friend bool operator==(const CameraLook&, const CameraLook&) = default;
};
struct AimedSkill {
  std::uint32_t slot = 0;
  float origin_x_norm = 0, origin_y_norm = 0, range_norm = 0;
  float aim_dx = 0, aim_dy = 0;  // finite; the projection limits each to -1.0..1.0
  bool active = false;
  friend bool operator==(const AimedSkill&, const AimedSkill&) = default;
};

class InputDomainEvent {
 public:
  using Value = std::variant<Tap, RapidTap, AutoClick, Joystick, Swipe, CameraLook, AimedSkill>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  InputDomainEvent(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design
  InputDomainEvent() = default;

  const Value& value() const { return value_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  std::uint32_t slot() const;

  // The first field outside its range, as an Automation error
  // ("x_norm must be a finite value within 0.0..=1.0, got 1.5").
  std::expected<void, error::WeviError> validate_normalized() const;

  // The contact this gesture puts on a width x height screen, in pixels;
  // every coordinate is clamped onto the screen. Never fails.
  wevi_proto::wire::TouchSlotCommand project_to_resolution(std::uint32_t width, std::uint32_t height) const;

  friend bool operator==(const InputDomainEvent&, const InputDomainEvent&) = default;

 private:
  Value value_;
};

// JSON codecs, found by the record kit.
bool json_read(wevi_proto::json::Reader& r, InputDomainEvent& v);
void json_write(wevi_proto::json::Writer& w, const InputDomainEvent& v);
void json_value(nlohmann::json& out, const InputDomainEvent& v);
void json_debug(std::string& out, const InputDomainEvent& v);

}  // namespace wevi_core::input
