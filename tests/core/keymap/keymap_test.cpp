#include <gtest/gtest.h>

#include "core/keymap/package_name.hpp"
#include "core/keymap/presets.hpp"
#include "core/keymap/profile.hpp"
#include "proto/json/record.hpp"

namespace {

using namespace wevi_core::input;
using namespace wevi_core::keymap;
namespace json = wevi_proto::json;

std::string config_error(const std::string& message) { return "Invalid VM configuration: " + message; }

TEST(PackageName, Rule) {
  const struct {
    const char* name;
    const char* cleaned;  // nullptr: fails with `error`
    const char* error;
  } cases[] = {
      {"  com.example.game/.MainActivity ", "com.example.game", nullptr},
      {"a", "a", nullptr},
      {"_", "_", nullptr},
      {"my-app-x", "my-app-x", nullptr},
      {"\xE3\x80\x80"
       "com.a\t",
       "com.a", nullptr},
      {"com.a / x", "com.a", nullptr},
      {"/com.a", nullptr, "package name must not be empty"},
      {"", nullptr, "package name must not be empty"},
      {"   ", nullptr, "package name must not be empty"},
      {" com.my app ", nullptr,
       R"j(package name " com.my app " may only contain ASCII letters, digits, '.', '_' and '-')j"},
      {"com.\xC3\xA9t\xC3\xA9", nullptr,
       "package name \"com.\xC3\xA9t\xC3\xA9\" may only contain ASCII letters, digits, '.', '_' and '-'"},
      {"a\"b", nullptr, R"j(package name "a\"b" may only contain ASCII letters, digits, '.', '_' and '-')j"},
      {".com.a", nullptr, R"j(package name ".com.a" must not start or end with '.')j"},
      {"com.a./x", nullptr, R"j(package name "com.a./x" must not start or end with '.')j"},
  };
  for (const auto& c : cases) {
    const auto got = sanitize_package_name(c.name);
    if (c.cleaned) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.cleaned);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().to_string(), config_error(c.error));
    }
  }
}

KeymapProfile valid_profile() {
  return {1, "com.a", "", {{"KeyA", Tap{0, 0.5f, 0.5f, true}}, {"KeyB", Tap{1, 0.5f, 0.5f, true}}}};
}

TEST(KeymapProfileCheck, FirstFailureInOrder) {
  EXPECT_TRUE(valid_profile().validate().has_value());  // an empty display name passes
  KeymapProfile p = valid_profile();
  p.package_name = " com.a/.Main ";
  EXPECT_TRUE(p.validate().has_value());
  EXPECT_EQ(p.package_name, " com.a/.Main ");  // the check changes nothing

  const auto fails = [](KeymapProfile profile, const std::string& message) {
    const auto got = profile.validate();
    ASSERT_FALSE(got.has_value()) << message;
    EXPECT_EQ(got.error().to_string(), config_error(message));
  };
  p = valid_profile();
  p.schema_version = 2;
  p.bindings.clear();
  fails(p, "unsupported keymap schema version 2 (expected 1)");
  p.schema_version = 1;
  p.package_name = "";
  fails(p, "package name must not be empty");
  p.package_name = "com.a";
  fails(p, "keymap profile must contain at least one binding");
  p = valid_profile();
  p.bindings[1].trigger = "   ";
  p.bindings[1].action = Tap{1, 9.0f, 0.5f, true};
  fails(p, "binding #1 has an empty trigger");
  p = valid_profile();
  p.bindings[0].action = Tap{0, 1.5f, 0.5f, true};
  p.bindings[1].trigger = "";
  fails(p, "binding #0: Automation / playback error: x_norm must be a finite value within 0.0..=1.0, got 1.5");
}

TEST(BuiltinPresets, UnknownIdsAndPackageNames) {
  for (const char* id : {"CARD", " card", "", "unknown"}) {
    const auto got = builtin_profile(id, "not a valid name");  // the id is reported first
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), config_error("unknown builtin profile " + json::debug_quote(id) +
                                                    "; known ids: open_world, moba, fps, card, idle"));
  }
  const auto bad_name = builtin_profile("card", ".x");
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().to_string(), config_error(R"j(package name ".x" must not start or end with '.')j"));
  EXPECT_EQ(builtin_profile_info("moba")->name, "MOBA (WASD + Abilities)");
  EXPECT_FALSE(builtin_profile_info("Moba").has_value());
}

TEST(BuiltinPresets, CardProfile) {
  const auto p = builtin_profile("card", " com.cards.game/.Main ");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const KeymapProfile want{1,
                           "com.cards.game",
                           "Card / Turn-Based RPG",
                           {{"KeyQ", Tap{0, 0.8f, 0.84f, true}},
                            {"KeyE", Tap{1, 0.89f, 0.84f, true}},
                            {"Space", Tap{2, 0.86f, 0.65f, true}},
                            {"KeyF", Tap{3, 0.92f, 0.1f, true}}}};
  EXPECT_EQ(*p, want);
}

// The five presets as their written profiles (the IPC result text).
TEST(BuiltinPresets, WrittenTables) {
  const std::pair<const char*, const char*> presets[] = {
      {"open_world",
       R"j({"schema_version":1,"package_name":"com.a","display_name":"Open World (Action RPG)","bindings":[)j"
       R"j({"trigger":"KeyW/KeyA/KeyS/KeyD","action":{"kind":"joystick","slot":0,"center_x_norm":0.16,"center_y_norm":0.76,"radius_norm":0.1,"dx":0.0,"dy":-1.0}},)j"
       R"j({"trigger":"MouseMove","action":{"kind":"camera_look","slot":1,"anchor_x_norm":0.68,"anchor_y_norm":0.45,"sensitivity":1.1,"delta_x_norm":0.05,"delta_y_norm":0.0}},)j"
       R"j({"trigger":"MouseLeft","action":{"kind":"tap","slot":2,"x_norm":0.88,"y_norm":0.78,"pressed":true}},)j"
       R"j({"trigger":"KeyE","action":{"kind":"tap","slot":3,"x_norm":0.79,"y_norm":0.78,"pressed":true}},)j"
       R"j({"trigger":"KeyQ","action":{"kind":"tap","slot":4,"x_norm":0.87,"y_norm":0.62,"pressed":true}},)j"
       R"j({"trigger":"ShiftLeft","action":{"kind":"tap","slot":5,"x_norm":0.9,"y_norm":0.88,"pressed":true}}]})j"},
      {"moba",
       R"j({"schema_version":1,"package_name":"com.a","display_name":"MOBA (WASD + Abilities)","bindings":[)j"
       R"j({"trigger":"KeyW/KeyA/KeyS/KeyD","action":{"kind":"joystick","slot":0,"center_x_norm":0.16,"center_y_norm":0.76,"radius_norm":0.1,"dx":0.0,"dy":-1.0}},)j"
       R"j({"trigger":"MouseRight","action":{"kind":"camera_look","slot":1,"anchor_x_norm":0.72,"anchor_y_norm":0.5,"sensitivity":1.0,"delta_x_norm":0.04,"delta_y_norm":0.0}},)j"
       R"j({"trigger":"KeyQ/KeyW/KeyE/KeyR","action":{"kind":"aimed_skill","slot":2,"origin_x_norm":0.84,"origin_y_norm":0.78,"range_norm":0.1,"aim_dx":0.5,"aim_dy":-0.5,"active":true}},)j"
       R"j({"trigger":"Space","action":{"kind":"tap","slot":3,"x_norm":0.88,"y_norm":0.86,"pressed":true}}]})j"},
      {"fps",
       R"j({"schema_version":1,"package_name":"com.a","display_name":"FPS (WASD + Shooter)","bindings":[)j"
       R"j({"trigger":"KeyW/KeyA/KeyS/KeyD","action":{"kind":"joystick","slot":0,"center_x_norm":0.16,"center_y_norm":0.76,"radius_norm":0.1,"dx":0.0,"dy":-1.0}},)j"
       R"j({"trigger":"MouseMove","action":{"kind":"camera_look","slot":1,"anchor_x_norm":0.7,"anchor_y_norm":0.45,"sensitivity":1.2,"delta_x_norm":0.05,"delta_y_norm":0.0}},)j"
       R"j({"trigger":"MouseLeft","action":{"kind":"rapid_tap","slot":2,"x_norm":0.62,"y_norm":0.28,"rate_hz":10}},)j"
       R"j({"trigger":"ShiftLeft","action":{"kind":"swipe","slot":3,"start_x_norm":0.12,"start_y_norm":0.86,"end_x_norm":0.12,"end_y_norm":0.62,"duration_ms":180}},)j"
       R"j({"trigger":"KeyR","action":{"kind":"tap","slot":4,"x_norm":0.9,"y_norm":0.72,"pressed":true}}]})j"},
      {"card", R"j({"schema_version":1,"package_name":"com.a","display_name":"Card / Turn-Based RPG","bindings":[)j"
               R"j({"trigger":"KeyQ","action":{"kind":"tap","slot":0,"x_norm":0.8,"y_norm":0.84,"pressed":true}},)j"
               R"j({"trigger":"KeyE","action":{"kind":"tap","slot":1,"x_norm":0.89,"y_norm":0.84,"pressed":true}},)j"
               R"j({"trigger":"Space","action":{"kind":"tap","slot":2,"x_norm":0.86,"y_norm":0.65,"pressed":true}},)j"
               R"j({"trigger":"KeyF","action":{"kind":"tap","slot":3,"x_norm":0.92,"y_norm":0.1,"pressed":true}}]})j"},
      {"idle",
       R"j({"schema_version":1,"package_name":"com.a","display_name":"Idle / Loop Clicker","bindings":[)j"
       R"j({"trigger":"KeyF","action":{"kind":"auto_click","slot":0,"x_norm":0.5,"y_norm":0.62,"interval_ms":1500}},)j"
       R"j({"trigger":"KeyG","action":{"kind":"rapid_tap","slot":1,"x_norm":0.5,"y_norm":0.86,"rate_hz":4}},)j"
       R"j({"trigger":"KeyH","action":{"kind":"tap","slot":2,"x_norm":0.5,"y_norm":0.5,"pressed":true}}]})j"},
  };
  const auto infos = builtin_profile_infos();
  ASSERT_EQ(infos.size(), std::size(presets));
  for (std::size_t i = 0; i < infos.size(); ++i) {
    EXPECT_EQ(infos[i].id, presets[i].first);
    const auto p = builtin_profile(presets[i].first, "com.a");
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(json::write_text(*p), presets[i].second);
    for (std::size_t n = 0; n < p->bindings.size(); ++n) EXPECT_EQ(p->bindings[n].action.slot(), n);
  }
}

}  // namespace
