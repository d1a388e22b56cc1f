#include "core/input/domain_event.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "proto/json/record.hpp"

namespace {

using namespace wevi_core::input;
using wevi_proto::wire::TouchSlotCommand;
namespace json = wevi_proto::json;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TouchSlotCommand down(std::uint32_t slot, std::uint32_t x, std::uint32_t y) {
  return {slot, static_cast<std::int32_t>(slot), x, y, 1000};
}
TouchSlotCommand lifted(std::uint32_t slot, std::uint32_t x, std::uint32_t y) { return {slot, -1, x, y, 0}; }

TEST(DomainEventProjection, Cases) {
  const struct {
    const char* name;
    InputDomainEvent event;
    std::uint32_t width, height;
    TouchSlotCommand contact;
  } cases[] = {
      {"edge is the full width", Tap{0, 1.0f, 0.0f, true}, 1920, 1080, down(0, 1920, 0)},
      {"half rounds away from zero (0.5)", Tap{0, 0.25f, 0.0f, true}, 2, 2, down(0, 1, 0)},
      {"half rounds away from zero (1.5)", Tap{0, 0.75f, 0.0f, true}, 2, 2, down(0, 2, 0)},
      {"released tap", Tap{3, 0.5f, 0.5f, false}, 100, 100, lifted(3, 50, 50)},
      {"rapid tap is down", RapidTap{1, 0.1f, 0.2f, 0}, 1000, 1000, down(1, 100, 200)},
      {"auto click is down", AutoClick{2, 0.5f, 0.5f, 0}, 10, 10, down(2, 5, 5)},
      {"joystick at rest", Joystick{0, 0.5f, 0.5f, 0.1f, 0.0f, 0.0f}, 100, 100, lifted(0, 50, 50)},
      {"joystick below 2^-23 is at rest", Joystick{0, 0.5f, 0.5f, 0.1f, 1e-7f, 0.0f}, 100, 100, lifted(0, 50, 50)},
      {"joystick above 2^-23 is down", Joystick{0, 0.5f, 0.5f, 0.1f, 2e-7f, 0.0f}, 100, 100, down(0, 50, 50)},
      {"joystick deflection clamped", Joystick{4, 0.5f, 0.5f, 0.1f, 5.0f, -1.0f}, 1000, 1000, down(4, 600, 400)},
      {"joystick NaN deflection is at rest", Joystick{0, 0.5f, 0.5f, 0.1f, kNaN, 0.0f}, 100, 100, lifted(0, 0, 50)},
      {"swipe goes to its end", Swipe{5, 0.9f, 0.9f, 0.1f, 0.2f, 9999}, 1000, 1000, down(5, 100, 200)},
      {"camera look clamps onto the edge", CameraLook{1, 0.5f, 0.5f, 2.0f, 0.4f, 0.0f}, 1920, 1080, down(1, 1920, 540)},
      {"aimed skill inactive", AimedSkill{2, 0.5f, 0.5f, 0.1f, 0.0f, 0.0f, false}, 100, 100, lifted(2, 50, 50)},
      {"aim clamped", AimedSkill{2, 0.5f, 0.5f, 0.1f, 3.0f, 0.0f, true}, 1000, 1000, down(2, 600, 500)},
      {"NaN projects to 0", Tap{0, kNaN, -kInf, true}, 1920, 1080, down(0, 0, 0)},
      {"infinity clamps to the edge", Tap{0, kInf, 2.0f, true}, 1920, 1080, down(0, 1920, 1080)},
      {"largest screen saturates", Tap{0, 1.0f, 1.0f, true}, 4294967295u, 4294967295u,
       down(0, 4294967295u, 4294967295u)},
      {"slot above i32 as tracking id", Tap{4294967295u, 0.0f, 0.0f, true}, 10, 10, {4294967295u, -1, 0, 0, 1000}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.project_to_resolution(c.width, c.height), c.contact) << c.name;
}

TEST(DomainEventValidation, FirstFailureOnly) {
  const struct {
    InputDomainEvent event;
    const char* message;  // nullptr: valid
  } cases[] = {
      {Tap{0, -0.0f, 1.0f, true}, nullptr},
      {Tap{0, 1.0000001f, 0.0f, true}, "x_norm must be a finite value within 0.0..=1.0, got 1.0000001"},
      {Tap{0, kNaN, 0.0f, true}, "x_norm must be a finite value within 0.0..=1.0, got NaN"},
      {RapidTap{0, 0.0f, kInf, 0}, "y_norm must be a finite value within 0.0..=1.0, got inf"},
      {AutoClick{0, -0.5f, 0.0f, 0}, "x_norm must be a finite value within 0.0..=1.0, got -0.5"},
      {Joystick{0, 0.5f, 0.5f, 0.1f, 5.0f, 0.0f}, "dx must be a finite value within -1.0..=1.0, got 5"},
      {Joystick{0, 0.5f, 0.5f, 0.1f, -1.0f, -kInf}, "dy must be a finite value within -1.0..=1.0, got -inf"},
      {Joystick{0, 2.0f, 0.5f, 0.1f, 5.0f, 0.0f}, "center_x_norm must be a finite value within 0.0..=1.0, got 2"},
      {Joystick{0, 0.5f, 0.5f, 1.5f, 0.0f, 0.0f}, "radius_norm must be a finite value within 0.0..=1.0, got 1.5"},
      {Swipe{0, 0.0f, 0.0f, 1.0f, 1.25f, 0}, "end_y_norm must be a finite value within 0.0..=1.0, got 1.25"},
      {CameraLook{0, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f}, "sensitivity must be a finite positive value, got 0"},
      {CameraLook{0, 0.5f, 0.5f, -0.0f, 0.0f, 0.0f}, "sensitivity must be a finite positive value, got -0"},
      {CameraLook{0, 0.5f, 0.5f, std::numeric_limits<float>::denorm_min(), 100.0f, -100.0f}, nullptr},
      {CameraLook{0, 0.5f, 0.5f, 1.0f, kNaN, 0.0f}, "delta_x_norm must be finite, got NaN"},
      {CameraLook{0, 0.5f, 0.5f, 1.0f, 0.0f, -kInf}, "delta_y_norm must be finite, got -inf"},
      {AimedSkill{0, 0.5f, 0.5f, 0.1f, 30.0f, -30.0f, true}, nullptr},
      {AimedSkill{0, 0.5f, 0.5f, 0.1f, kInf, 0.0f, true}, "aim_dx must be finite, got inf"},
      {AimedSkill{0, 0.5f, 0.5f, 0.1f, 0.0f, kNaN, true}, "aim_dy must be finite, got NaN"},
      {AimedSkill{0, 0.5f, 1.01f, 0.1f, 0.0f, 0.0f, true},
       "origin_y_norm must be a finite value within 0.0..=1.0, got 1.01"},
  };
  for (const auto& c : cases) {
    const auto got = c.event.validate_normalized();
    if (!c.message) {
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.message;
    ASSERT_NE(got.error().get<wevi_core::error::WeviError::Automation>(), nullptr);
    EXPECT_EQ(got.error().to_string(), std::string("Automation / playback error: ") + c.message);
  }
}

TEST(DomainEventJson, WriterPutsKindFirst) {
  EXPECT_EQ(json::write_text(InputDomainEvent(Tap{0, 0.1f, 1.0f, true})),
            R"({"kind":"tap","slot":0,"x_norm":0.1,"y_norm":1.0,"pressed":true})");
  EXPECT_EQ(
      json::write_text(InputDomainEvent(AimedSkill{7, 0.84f, 0.78f, 0.1f, 0.5f, -0.5f, false})),
      R"({"kind":"aimed_skill","slot":7,"origin_x_norm":0.84,"origin_y_norm":0.78,"range_norm":0.1,"aim_dx":0.5,"aim_dy":-0.5,"active":false})");
  EXPECT_EQ(json::write_text(InputDomainEvent(Tap{0, kNaN, kInf, false})),
            R"({"kind":"tap","slot":0,"x_norm":null,"y_norm":null,"pressed":false})");
  EXPECT_EQ(json::write_value(InputDomainEvent(RapidTap{1, 0.5f, 0.25f, 4})).dump(),
            R"({"kind":"rapid_tap","rate_hz":4,"slot":1,"x_norm":0.5,"y_norm":0.25})");
}

TEST(DomainEventJson, EveryVariantReadsBackFromTextAndValue) {
  const InputDomainEvent events[] = {
      Tap{1, 0.1f, 0.2f, true},
      RapidTap{2, 0.3f, 0.4f, 255},
      AutoClick{3, 0.5f, 0.6f, 4294967295u},
      Joystick{4, 0.16f, 0.76f, 0.1f, 0.0f, -1.0f},
      Swipe{5, 0.12f, 0.86f, 0.12f, 0.62f, 180},
      CameraLook{6, 0.68f, 0.45f, 1.1f, 0.05f, 0.0f},
      AimedSkill{7, 0.84f, 0.78f, 0.1f, 0.5f, -0.5f, true},
  };
  for (const auto& e : events) {
    EXPECT_EQ(json::read_text<InputDomainEvent>(json::write_text(e)), e) << json::write_text(e);
    EXPECT_EQ(json::read_value<InputDomainEvent>(json::write_value(e)), e) << json::write_text(e);  // kind not first
  }
}

TEST(DomainEventJson, ReaderCases) {
  const InputDomainEvent tap{Tap{0, 0.5f, 0.5f, true}};
  const struct {
    const char* text;
    std::optional<InputDomainEvent> value;
    const char* error;
  } cases[] = {
      {R"({"slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":true,"kind":"tap"})", tap, nullptr},
      {R"({"kind":"tap","slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":true,"extra":{"a":[1,{}]}})", tap, nullptr},
      {R"(["tap",0,0.5,0.5,true])", tap, nullptr},
      {R"({"kind":"tap","slot":0,"x_norm":1,"y_norm":0,"pressed":true})", InputDomainEvent(Tap{0, 1.0f, 0.0f, true}),
       nullptr},
      {R"({"kind":"tap","slot":4294967295,"x_norm":1e40,"y_norm":0,"pressed":false})",
       InputDomainEvent(Tap{4294967295u, kInf, 0.0f, false}), nullptr},
      {R"({"slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":true})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"Tap","slot":0})", std::nullopt,
       "unknown variant `Tap`, expected one of `tap`, `rapid_tap`, `auto_click`, `joystick`, `swipe`, `camera_look`, "
       "`aimed_skill`"},
      {R"({"kind":5})", std::nullopt, "invalid type: integer `5`, expected variant identifier"},
      {R"({"kind":"tap","kind":"tap"})", std::nullopt, "duplicate field `kind`"},
      {R"({"kind":"tap","slot":0,"x_norm":0.5,"y_norm":0.5})", std::nullopt, "missing field `pressed`"},
      {R"({"kind":"tap","slot":0,"slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":true})", std::nullopt,
       "duplicate field `slot`"},
      {R"({"kind":"tap","slot":-1,"x_norm":0.5,"y_norm":0.5,"pressed":true})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"rapid_tap","slot":0,"x_norm":0.5,"y_norm":0.5,"rate_hz":256})", std::nullopt,
       "invalid value: integer `256`, expected u8"},
      {R"({"kind":"auto_click","slot":0,"x_norm":0.5,"y_norm":0.5,"interval_ms":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"tap","slot":0,"x_norm":"0.5","y_norm":0.5,"pressed":true})", std::nullopt,
       "invalid type: string \"0.5\", expected f32"},
      {R"({"kind":"tap","slot":0,"x_norm":null,"y_norm":0.5,"pressed":true})", std::nullopt,
       "invalid type: null, expected f32"},
      {R"({"kind":"tap","slot":0,"x_norm":0.5,"y_norm":0.5,"pressed":1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"([])", std::nullopt, "missing field `kind`"},
      {R"(["tap",0,0.5,0.5])", std::nullopt,
       "invalid length 3, expected struct variant InputDomainEvent::Tap with 4 elements"},
      {R"(["aimed_skill",0])", std::nullopt,
       "invalid length 1, expected struct variant InputDomainEvent::AimedSkill with 7 elements"},
      // Read from a parsed value, the extra values are counted.
      {R"(["tap",0,0.5,0.5,true,1])", std::nullopt, "invalid length 6, expected fewer elements in array"},
      {R"("tap")", std::nullopt, "invalid type: string \"tap\", expected internally tagged enum InputDomainEvent"},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum InputDomainEvent"},
  };
  for (const auto& c : cases) {
    const auto got = json::read_value<InputDomainEvent>(nlohmann::json::parse(c.text));
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else if (std::string_view(c.text).find("\"kind\":\"tap\",\"kind\"") != std::string_view::npos ||
               std::string_view(c.text).find("\"slot\":0,\"slot\"") != std::string_view::npos) {
      // A JSON value holds one member per key: duplicates only reach the text reader.
      const auto text = json::read_text<InputDomainEvent>(c.text);
      ASSERT_FALSE(text.has_value()) << c.text;
      EXPECT_EQ(text.error().message, c.error) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

TEST(DomainEventJson, NonFiniteFieldDoesNotReadBack) {
  const std::string text = json::write_text(InputDomainEvent(Joystick{0, 0.5f, 0.5f, 0.1f, kNaN, 0.0f}));
  EXPECT_FALSE(json::read_text<InputDomainEvent>(text).has_value());
}

}  // namespace
