// The process environment prepared before any web view exists: the WebKit
// DMABUF renderer is turned off where it is known to fail (NVIDIA drivers,
// Wayland sessions) unless the user asked to keep it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wevi_zivara_app_lib::startup {

struct EnvironmentView {
  // A variable's value, or none when it is not set.
  std::function<std::optional<std::string>(const char* name)> get;
  // Whether a path exists; an error while asking counts as no.
  std::function<bool(const char* path)> exists;

  static EnvironmentView process();
};

// Whether `WEBKIT_DISABLE_DMABUF_RENDERER` is to be set to "1".
bool should_disable_dmabuf(const EnvironmentView& env);

// Applies the rule to the process environment.
void apply_dmabuf_rule();

}  // namespace wevi_zivara_app_lib::startup
