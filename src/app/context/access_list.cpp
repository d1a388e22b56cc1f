#include "app/context/access_list.hpp"

#include <algorithm>
#include <array>

#include "app/context/shell_config.hpp"

namespace wevi_zivara_app_lib::context {
namespace {

using Names = std::string_view;

constexpr Names kApp[] = {"app_hide",
                          "app_show",
                          "bundle_type",
                          "default_window_icon",
                          "exit",
                          "fetch_data_store_identifiers",
                          "identifier",
                          "name",
                          "register_listener",
                          "remove_data_store",
                          "remove_listener",
                          "set_app_theme",
                          "set_dock_visibility",
                          "shell_version",
                          "supports_multiple_windows",
                          "version"};
constexpr Names kAppDefault[] = {"allow-bundle-type",       "allow-identifier",      "allow-name",
                                 "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows",
                                 "allow-version",           "allow-shell-version"};

constexpr Names kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr Names kEventDefault[] = {"allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten"};

constexpr Names kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr Names kImageDefault[] = {"allow-from-bytes", "allow-from-path", "allow-new", "allow-rgba", "allow-size"};

constexpr Names kMenu[] = {"append",
                           "create_default",
                           "get",
                           "insert",
                           "is_checked",
                           "is_enabled",
                           "items",
                           "new",
                           "popup",
                           "prepend",
                           "remove",
                           "remove_at",
                           "set_accelerator",
                           "set_as_app_menu",
                           "set_as_help_menu_for_nsapp",
                           "set_as_window_menu",
                           "set_as_windows_menu_for_nsapp",
                           "set_checked",
                           "set_enabled",
                           "set_icon",
                           "set_text",
                           "text"};
constexpr Names kMenuDefault[] = {"allow-append",
                                  "allow-create-default",
                                  "allow-get",
                                  "allow-insert",
                                  "allow-is-checked",
                                  "allow-is-enabled",
                                  "allow-items",
                                  "allow-new",
                                  "allow-popup",
                                  "allow-prepend",
                                  "allow-remove",
                                  "allow-remove-at",
                                  "allow-set-accelerator",
                                  "allow-set-as-app-menu",
                                  "allow-set-as-help-menu-for-nsapp",
                                  "allow-set-as-window-menu",
                                  "allow-set-as-windows-menu-for-nsapp",
                                  "allow-set-checked",
                                  "allow-set-enabled",
                                  "allow-set-icon",
                                  "allow-set-text",
                                  "allow-text"};

constexpr Names kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                           "join",     "normalize", "resolve", "resolve_directory"};
constexpr Names kPathDefault[] = {"allow-basename", "allow-dirname",   "allow-extname", "allow-is-absolute",
                                  "allow-join",     "allow-normalize", "allow-resolve", "allow-resolve-directory"};

constexpr Names kResources[] = {"close"};
constexpr Names kResourcesDefault[] = {"allow-close"};

constexpr Names kTray[] = {"get_by_id",
                           "new",
                           "remove_by_id",
                           "set_icon",
                           "set_icon_as_template",
                           "set_icon_with_as_template",
                           "set_menu",
                           "set_show_menu_on_left_click",
                           "set_temp_dir_path",
                           "set_title",
                           "set_tooltip",
                           "set_visible"};
constexpr Names kTrayDefault[] = {"allow-get-by-id",
                                  "allow-new",
                                  "allow-remove-by-id",
                                  "allow-set-icon",
                                  "allow-set-icon-as-template",
                                  "allow-set-icon-with-as-template",
                                  "allow-set-menu",
                                  "allow-set-show-menu-on-left-click",
                                  "allow-set-temp-dir-path",
                                  "allow-set-title",
                                  "allow-set-tooltip",
                                  "allow-set-visible"};

constexpr Names kWebview[] = {"clear_all_browsing_data",
                              "create_webview",
                              "create_webview_window",
                              "get_all_webviews",
                              "internal_toggle_devtools",
                              "print",
                              "reparent",
                              "set_webview_auto_resize",
                              "set_webview_background_color",
                              "set_webview_focus",
                              "set_webview_position",
                              "set_webview_size",
                              "set_webview_zoom",
                              "webview_close",
                              "webview_hide",
                              "webview_position",
                              "webview_show",
                              "webview_size"};
constexpr Names kWebviewDefault[] = {"allow-get-all-webviews", "allow-internal-toggle-devtools",
                                     "allow-webview-position", "allow-webview-size"};

constexpr Names kWindow[] = {"activity_name",
                             "available_monitors",
                             "center",
                             "close",
                             "create",
                             "current_monitor",
                             "cursor_position",
                             "destroy",
                             "get_all_windows",
                             "hide",
                             "inner_position",
                             "inner_size",
                             "internal_toggle_maximize",
                             "is_always_on_top",
                             "is_closable",
                             "is_decorated",
                             "is_enabled",
                             "is_focused",
                             "is_fullscreen",
                             "is_maximizable",
                             "is_maximized",
                             "is_minimizable",
                             "is_minimized",
                             "is_resizable",
                             "is_visible",
                             "maximize",
                             "minimize",
                             "monitor_from_point",
                             "outer_position",
                             "outer_size",
                             "primary_monitor",
                             "request_user_attention",
                             "scale_factor",
                             "scene_identifier",
                             "set_always_on_bottom",
                             "set_always_on_top",
                             "set_background_color",
                             "set_badge_count",
                             "set_badge_label",
                             "set_closable",
                             "set_content_protected",
                             "set_cursor_grab",
                             "set_cursor_icon",
                             "set_cursor_position",
                             "set_cursor_visible",
                             "set_decorations",
                             "set_effects",
                             "set_enabled",
                             "set_focus",
                             "set_focusable",
                             "set_fullscreen",
                             "set_fullscreen_on_monitor",
                             "set_icon",
                             "set_ignore_cursor_events",
                             "set_max_size",
                             "set_maximizable",
                             "set_min_size",
                             "set_minimizable",
                             "set_overlay_icon",
                             "set_position",
                             "set_progress_bar",
                             "set_resizable",
                             "set_shadow",
                             "set_simple_fullscreen",
                             "set_size",
                             "set_size_constraints",
                             "set_skip_taskbar",
                             "set_theme",
                             "set_title",
                             "set_title_bar_style",
                             "set_visible_on_all_workspaces",
                             "show",
                             "start_dragging",
                             "start_resize_dragging",
                             "theme",
                             "title",
                             "toggle_maximize",
                             "unmaximize",
                             "unminimize"};
constexpr Names kWindowDefault[] = {
    "allow-activity-name",      "allow-available-monitors", "allow-current-monitor", "allow-cursor-position",
    "allow-get-all-windows",    "allow-inner-position",     "allow-inner-size",      "allow-internal-toggle-maximize",
    "allow-is-always-on-top",   "allow-is-closable",        "allow-is-decorated",    "allow-is-enabled",
    "allow-is-focused",         "allow-is-fullscreen",      "allow-is-maximizable",  "allow-is-maximized",
    "allow-is-minimizable",     "allow-is-minimized",       "allow-is-resizable",    "allow-is-visible",
    "allow-monitor-from-point", "allow-outer-position",     "allow-outer-size",      "allow-primary-monitor",
    "allow-scale-factor",       "allow-scene-identifier",   "allow-theme",           "allow-title"};

constexpr PluginManifest kManifests[] = {
    {"core:app", "app", kApp, kAppDefault},
    {"core:event", "event", kEvent, kEventDefault},
    {"core:image", "image", kImage, kImageDefault},
    {"core:menu", "menu", kMenu, kMenuDefault},
    {"core:path", "path", kPath, kPathDefault},
    {"core:resources", "resources", kResources, kResourcesDefault},
    {"core:tray", "tray", kTray, kTrayDefault},
    {"core:webview", "webview", kWebview, kWebviewDefault},
    {"core:window", "window", kWindow, kWindowDefault},
};

// The umbrella set, in its own order.
constexpr Names kCoreDefault[] = {"core:path:default",      "core:event:default", "core:window:default",
                                  "core:webview:default",   "core:app:default",   "core:image:default",
                                  "core:resources:default", "core:menu:default",  "core:tray:default"};

constexpr Names kGranted[] = {"core:default",
                              "core:window:allow-close",
                              "core:window:allow-destroy",
                              "core:window:allow-hide",
                              "core:window:allow-is-fullscreen",
                              "core:window:allow-set-always-on-top",
                              "core:window:allow-set-focus",
                              "core:window:allow-set-fullscreen",
                              "core:window:allow-set-position",
                              "core:window:allow-set-size",
                              "core:window:allow-show",
                              "core:window:allow-start-dragging",
                              "core:window:allow-unminimize"};

const PluginManifest* manifest_for(std::string_view key) {
  for (const auto& m : kManifests)
    if (m.key == key) return &m;
  return nullptr;
}

// "allow-set-focus" -> "set_focus" when the plugin has that command.
std::string_view allowed_command(const PluginManifest& m, std::string_view permission) {
  constexpr std::string_view kAllow = "allow-";
  if (!permission.starts_with(kAllow)) return {};
  permission.remove_prefix(kAllow.size());
  for (std::string_view c : m.commands) {
    if (c.size() != permission.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < c.size() && same; ++i) same = (c[i] == '_' ? '-' : c[i]) == permission[i];
    if (same) return c;
  }
  return {};
}

// Appends one entry per command the reference allows, sets expanded recursively.
void expand(std::string_view ref, const AccessEntry& entry, AccessList& out) {
  if (ref == "core:default") {
    for (std::string_view set : kCoreDefault) expand(set, entry, out);
    return;
  }
  const auto colon = ref.rfind(':');
  if (colon == std::string_view::npos) return;
  const PluginManifest* m = manifest_for(ref.substr(0, colon));
  if (!m) return;
  const std::string_view id = ref.substr(colon + 1);
  if (id == "default") {
    for (std::string_view p : m->default_set) expand(std::string(m->key) + ":" + std::string(p), entry, out);
    return;
  }
  const std::string_view command = allowed_command(*m, id);
  if (command.empty()) return;
  out.allowed["plugin:" + std::string(m->name) + "|" + std::string(command)].push_back(entry);
}

AccessList resolve() {
  AccessEntry entry;
  entry.context = PageOrigin::Local;
  entry.windows.assign(kGrantWindows.begin(), kGrantWindows.end());
  std::sort(entry.windows.begin(), entry.windows.end());
  entry.windows.erase(std::unique(entry.windows.begin(), entry.windows.end()), entry.windows.end());
  AccessList list;
  for (std::string_view ref : kGranted) expand(ref, entry, list);
  return list;
}

}  // namespace

std::span<const PluginManifest> plugin_manifests() { return kManifests; }
std::span<const std::string_view> granted_permissions() { return kGranted; }

const AccessList& resolved_access_list() {
  static const AccessList list = resolve();
  return list;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy with one back-tracking point: the last star seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_command_allowed(const AccessList& list, std::string_view command, std::string_view window_label,
                        std::string_view webview_label, PageOrigin origin) {
  auto matches = [&](const AccessEntry& e) {
    if (e.context != origin) return false;
    for (const auto& w : e.webviews)
      if (glob_match(w, webview_label)) return true;
    for (const auto& w : e.windows)
      if (glob_match(w, window_label)) return true;
    return false;
  };
  if (auto d = list.denied.find(command); d != list.denied.end())
    if (std::any_of(d->second.begin(), d->second.end(), matches)) return false;
  const auto a = list.allowed.find(command);
  return a != list.allowed.end() && std::any_of(a->second.begin(), a->second.end(), matches);
}

}  // namespace wevi_zivara_app_lib::context
