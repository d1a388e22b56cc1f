// Controller path texts and the host folders they name: the grammar of
// home-relative paths, absolute paths, virtual prefixes (@downloads), the
// tilde and environment-variable forms ($TMPDIR, %USERPROFILE%), and the
// resolver that turns one into an absolute host path with the path shown
// back to the controller ("/" being the home root).
//
// No permissions here: the file sandbox (sandbox.hpp) judges the result.
// Every function reads the environment it is given and the user folders file
// afresh; nothing is cached, nothing is shared, any thread may call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_host/host_env.hpp"
#include "proto/content/known_paths.hpp"

namespace wevi_zivara_app_lib::agent_host {

using desktop_host::platform::HostEnv;

struct HostPathEnv {
  std::string host_os;                       // "linux"
  wevi_proto::KnownUserPaths known_paths;    // `home` never empty
  std::optional<std::string> appdata;        // APPDATA when set, UTF-8 and not blank (untrimmed)
  std::optional<std::string> local_appdata;  // the same for LOCALAPPDATA
};

struct ExpandedPrefix {
  std::string base_path;  // the folder the prefix stands for
  std::string remainder;  // text after the prefix token, leading separators removed
};

struct ResolvedHostPath {
  std::string host_path;                           // absolute path on the host
  std::string display_path;                        // "/" is the home (or sandbox) root
  std::optional<std::string> parent_display_path;  // absent only at the root
  friend bool operator==(const ResolvedHostPath&, const ResolvedHostPath&) = default;
};

// Top-level names that make a leading-slash path absolute without probing.
inline constexpr std::string_view kHostRootDirNames[] = {"Users", "home", "root",    "tmp", "private", "var",
                                                         "opt",   "etc",  "Volumes", "usr", "srv",     "mnt",
                                                         "media", "run",  "nix",     "snap"};

// Home (HOME, else USERPROFILE; else TMPDIR or "/tmp"), desktop, downloads and
// documents (environment, then "<home>/.config/user-dirs.dirs", then
// "<home>/<Default>"), temp (TMPDIR or "/tmp"). Never fails.
wevi_proto::KnownUserPaths detect_known_user_paths(const HostEnv& env);

// `fallback_home` replaces an empty detected home (callers pass the shared storage root).
HostPathEnv build_live_host_path_env(const HostEnv& env, std::string_view host_os, std::string_view fallback_home);

// Cut at "/" and "\", empty pieces and "." dropped. Errors:
// "INVALID_PATH: NUL byte in path segment is forbidden",
// "PATH_TRAVERSAL_FORBIDDEN: path traversal ('..') is forbidden",
// "INVALID_PATH: ':' in path segment (NTFS ADS / drive escape) is forbidden".
std::expected<std::vector<std::string>, std::string> split_validated_segments(std::string_view path);

// None when the path starts with no known prefix (it is then taken literally).
std::optional<ExpandedPrefix> expand_virtual_or_env_prefix(std::string_view path, const HostPathEnv& env);

// True when the path starts with a prefix that stands for the temp folder.
bool is_temp_virtual_or_env_prefix(std::string_view path);

// The host path, display path and parent display path of a controller path
// (absent: empty). Probes at most two paths on disk (links followed).
std::expected<ResolvedHostPath, std::string> resolve_host_file_path_with_env(const HostPathEnv& env,
                                                                             std::string_view shared_storage_root,
                                                                             std::optional<std::string_view> path);

}  // namespace wevi_zivara_app_lib::agent_host
