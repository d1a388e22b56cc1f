/*
 * Decides from environment variables and driver paths whether WebKit's DMABUF renderer and its GPU
 * painting are turned off, and writes the answer into the process environment. The decisions only
 * read, through an EnvironmentView whose two lookups can be replaced; the apply functions run them
 * on the real process. They have to run before WebKit reads the variables.
 */
#include "app/startup/environment.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::startup {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

EnvironmentView EnvironmentView::process() {
  return EnvironmentView{[](const char* name) -> std::optional<std::string> {
                           const char* v = std::getenv(name);
                           if (!v) return std::nullopt;
                           return std::string(v);
                         },
                         [](const char* path) {
                           struct stat st{};
                           return ::stat(path, &st) == 0;
                         }};
}

bool should_disable_dmabuf(const EnvironmentView& env) {
  // Only "1", or "true" in any letter case, keeps the renderer; "0" or "yes" goes on to the tests
  // below.
  if (const auto allow = env.get("WEVI_ALLOW_WEBKIT_DMABUF");
      allow && wevi_proto::unicode::is_valid_utf8(*allow) && (*allow == "1" || equals_ascii_nocase(*allow, "true")))
    return false;
  // Being set is enough, whatever the value: even "0" counts as the user's decision and stays.
  if (env.get("WEBKIT_DISABLE_DMABUF_RENDERER")) return false;
  const auto session = env.get("XDG_SESSION_TYPE");
  const bool wayland =
      env.get("WAYLAND_DISPLAY").has_value() ||
      (session && wevi_proto::unicode::is_valid_utf8(*session) && equals_ascii_nocase(*session, "wayland"));
  return env.exists("/sys/module/nvidia") || env.exists("/proc/driver/nvidia/version") || wayland;
}

void apply_dmabuf_rule() {
  // The final 0 tells setenv to keep a value that is already there.
  if (should_disable_dmabuf(EnvironmentView::process())) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

bool should_paint_on_cpu(const EnvironmentView& env, bool gpu_render_node) {
  return !gpu_render_node && !env.get("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
}

void apply_cpu_painting_rule(bool gpu_render_node) {
  if (should_paint_on_cpu(EnvironmentView::process(), gpu_render_node))
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace wevi_zivara_app_lib::startup
