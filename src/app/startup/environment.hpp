// The process environment prepared before any web view exists: the WebKit
// DMABUF renderer is turned off where it is known to fail (NVIDIA drivers,
// Wayland sessions) unless the user asked to keep it; on a machine without a
// GPU render node WebKit paints on the CPU unless the user decided otherwise.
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

// Whether `WEBKIT_SKIA_ENABLE_CPU_RENDERING` is to be set to "1": without a GPU
// render node, WebKit's GPU painting runs on Mesa's software rasterizer, where
// its painting thread ("SkiaGPUWorker") crashed the web process inside
// swrast_dri.so; painting on the CPU there leaves the software GL only the
// compositing.
bool should_paint_on_cpu(const EnvironmentView& env, bool gpu_render_node);

// Applies that rule to the process environment.
void apply_cpu_painting_rule(bool gpu_render_node);

}  // namespace wevi_zivara_app_lib::startup
