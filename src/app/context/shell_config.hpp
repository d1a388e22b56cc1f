// The shell configuration: the application's identity, its package
// information, the main window entry, the content security policy and the
// windows of the grant. Constant data, fixed when the program is built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wevi_zivara_app_lib::context {

inline constexpr std::string_view kProductName = "Wevi Zivara";
inline constexpr std::string_view kVersion = "0.1.8";
inline constexpr std::string_view kAppIdentifier = "io.wevi.zivaraapp";

struct SemanticVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr PackageInfo kPackageInfo = {
    .name = kProductName,
    .version = {0, 1, 8},
    .authors = "Wevi Zivara authors",
    .description =
        "Wevi Zivara (\xE7\xBB\xB4\xE8\xBF\x9C): remote desktop and app streaming for Linux, Windows, "
        "macOS, iOS.",
    .package_name = "wevi-remote-app",
};

// The settings of a window entry that a Linux shell acts on. Sizes are
// logical pixels; unset means the window system's (or the web view's) choice.
struct WindowEntry {
  std::string_view label;
  bool create = false;  // the shell opens it itself while it starts
  std::string_view page;
  std::string_view title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool focus = true, focusable = true;
  bool visible = true, decorations = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false, visible_on_all_workspaces = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  // It shows a host's live screen: on a machine without a GPU render node
  // its web view paints without accelerated compositing (app/shell).
  bool live_picture = false;
};

inline constexpr WindowEntry kMainWindow = [] {
  WindowEntry w;
  w.label = "main";
  w.create = true;
  w.page = "index.html";
  w.title = kProductName;
  w.width = 1240;
  w.height = 780;
  w.min_width = 380;
  w.min_height = 540;
  return w;
}();

// Six directives joined by "; ", each its name, a blank and its sources.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ipc: http://ipc.localhost https://ipc.localhost weviota: http://weviota.localhost "
    "https://weviota.localhost; "
    "img-src 'self' asset: http://asset.localhost https://asset.localhost weviota: http://weviota.localhost "
    "https://weviota.localhost data: blob:; "
    "media-src 'self' blob: mediastream:; "
    "style-src 'self' 'unsafe-inline' weviota: http://weviota.localhost https://weviota.localhost; "
    "script-src 'self' weviota: http://weviota.localhost https://weviota.localhost; "
    "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost weviota: http://weviota.localhost "
    "https://weviota.localhost ws://127.0.0.1:* ws://localhost:* https: wss:";

// The hot UI bundle's scheme; its pages count as the application's own.
inline constexpr std::string_view kHotUiScheme = "weviota";

// The web UI's development server, served from only in development builds.
inline constexpr std::string_view kDevelopmentAddress = "http://localhost:1422/";

// The windows the built-in shell commands are granted to ("*" matches any
// run of characters, the empty one included; case-sensitive).
inline constexpr std::array<std::string_view, 7> kGrantWindows = {
    "crash-dialog", "host-guard-banner", "main", "zivara-standalone-*", "zivara-vm-*", "settings", "settings-*"};

}  // namespace wevi_zivara_app_lib::context
