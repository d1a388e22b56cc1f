#include "core/keymap/presets.hpp"

#include <fmt/format.h>

#include "core/keymap/package_name.hpp"
#include "proto/json/error.hpp"

namespace wevi_core::keymap {
namespace {

using namespace wevi_core::input;
using error::WeviError;

constexpr BuiltinProfileInfo kPresets[] = {
    {"open_world", "Open World (Action RPG)",
     "WASD left stick, mouse look, left-click basic attack, E skill, Q burst, Shift dash"},
    {"moba", "MOBA (WASD + Abilities)", "WASD left stick, right-click camera, Q/E/R aimed skills, Space basic attack"},
    {"fps", "FPS (WASD + Shooter)", "WASD left stick, mouse aim, left-click fire, Shift sprint, R reload"},
    {"card", "Card / Turn-Based RPG", "Q skill, E basic attack, Space ultimate, F auto-battle"},
    {"idle", "Idle / Loop Clicker", "Single-point tap loop and rapid clicker for idle games and repeat dialogs"},
};

KeyBindingEntry bind(std::string_view trigger, InputDomainEvent action) { return {std::string(trigger), action}; }

const Joystick kWasdStick{0, 0.16f, 0.76f, 0.1f, 0.0f, -1.0f};

std::vector<KeyBindingEntry> bindings_of(std::string_view id) {
  if (id == "open_world")
    return {bind("KeyW/KeyA/KeyS/KeyD", kWasdStick),
            bind("MouseMove", CameraLook{1, 0.68f, 0.45f, 1.1f, 0.05f, 0.0f}),
            bind("MouseLeft", Tap{2, 0.88f, 0.78f, true}),
            bind("KeyE", Tap{3, 0.79f, 0.78f, true}),
            bind("KeyQ", Tap{4, 0.87f, 0.62f, true}),
            bind("ShiftLeft", Tap{5, 0.9f, 0.88f, true})};
  if (id == "moba")
    return {bind("KeyW/KeyA/KeyS/KeyD", kWasdStick), bind("MouseRight", CameraLook{1, 0.72f, 0.5f, 1.0f, 0.04f, 0.0f}),
            bind("KeyQ/KeyW/KeyE/KeyR", AimedSkill{2, 0.84f, 0.78f, 0.1f, 0.5f, -0.5f, true}),
            bind("Space", Tap{3, 0.88f, 0.86f, true})};
  if (id == "fps")
    return {bind("KeyW/KeyA/KeyS/KeyD", kWasdStick), bind("MouseMove", CameraLook{1, 0.7f, 0.45f, 1.2f, 0.05f, 0.0f}),
            bind("MouseLeft", RapidTap{2, 0.62f, 0.28f, 10}),
            bind("ShiftLeft", Swipe{3, 0.12f, 0.86f, 0.12f, 0.62f, 180}), bind("KeyR", Tap{4, 0.9f, 0.72f, true})};
  if (id == "card")
    return {bind("KeyQ", Tap{0, 0.8f, 0.84f, true}), bind("KeyE", Tap{1, 0.89f, 0.84f, true}),
            bind("Space", Tap{2, 0.86f, 0.65f, true}), bind("KeyF", Tap{3, 0.92f, 0.1f, true})};
  return {bind("KeyF", AutoClick{0, 0.5f, 0.62f, 1500}), bind("KeyG", RapidTap{1, 0.5f, 0.86f, 4}),
          bind("KeyH", Tap{2, 0.5f, 0.5f, true})};
}

}  // namespace

std::span<const BuiltinProfileInfo> builtin_profile_infos() { return kPresets; }

std::optional<BuiltinProfileInfo> builtin_profile_info(std::string_view id) {
  for (const BuiltinProfileInfo& p : kPresets)
    if (p.id == id) return p;
  return std::nullopt;
}

error::Result<KeymapProfile> builtin_profile(std::string_view id, std::string_view package_name) {
  const auto info = builtin_profile_info(id);
  if (!info)
    return std::unexpected(WeviError(
        WeviError::InvalidConfig{fmt::format("unknown builtin profile {}; known ids: open_world, moba, fps, card, idle",
                                             wevi_proto::json::debug_quote(id))}));
  auto name = sanitize_package_name(package_name);
  if (!name) return std::unexpected(std::move(name.error()));
  KeymapProfile profile{kKeymapSchemaVersion, std::move(*name), std::string(info->name), bindings_of(info->id)};
  if (auto ok = profile.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return profile;
}

}  // namespace wevi_core::keymap
