// The shell's built-in commands ("plugin:<plugin>|<command>"): the catalogue
// of their permissions, the grant resolved into an access list, and the
// decision on one call.
//
// Every command has two permissions, "allow-<command>" and "deny-<command>"
// (underscores written as hyphens); each plugin has a default set, and the
// umbrella "core" default set names the nine plugin sets. The application
// grants the core default set and twelve single window permissions to the
// windows of `kGrantWindows`, for local pages only.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara_app_lib::context {

struct PluginManifest {
  std::string_view key;   // "core:window"
  std::string_view name;  // "window", as command names spell it
  std::span<const std::string_view> commands;
  std::span<const std::string_view> default_set;  // permission identifiers of this plugin
};

// The nine plugin manifests, in key order (the umbrella "core" holds no commands).
std::span<const PluginManifest> plugin_manifests();

// The permissions granted, as references ("core:default", "core:window:allow-close").
std::span<const std::string_view> granted_permissions();

enum class PageOrigin { Local, Remote };

struct AccessEntry {
  PageOrigin context = PageOrigin::Local;
  std::vector<std::string> windows;  // patterns, sorted, no duplicates
  std::vector<std::string> webviews;
};

struct AccessList {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
};

// The grant resolved: one entry per command per granting permission.
const AccessList& resolved_access_list();

// "*" matches any run of characters (the empty one too); everything else
// matches itself, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether `command` (the whole "plugin:..." name) may run for a page of
// `origin` in the window and web view of these labels.
bool is_command_allowed(const AccessList& list, std::string_view command, std::string_view window_label,
                        std::string_view webview_label, PageOrigin origin);

}  // namespace wevi_zivara_app_lib::context
