// The file sandbox: whether a controller path may be reached under the host's
// filesystem scope, judged by where it really leads on disk.
//
// Scopes: "user_home" (home, desktop, downloads, documents), "full_filesystem"
// (everything but the data directory), "sandbox_shared" (the staging
// directory's "shared_files" folder only). In every scope the data directory
// (keys, PIN, trusted controllers) is out of reach, links are followed when a
// path is tested, and a path that does not exist yet is judged by its nearest
// existing ancestor. "user_home" also refuses everything while the home
// folder is writable by others or owned by another user (as the /tmp
// fallback of a process without HOME is), since others could plant links there.
//
// No state: every call takes the scope, the roots and the environment afresh.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent_files/path_expand.hpp"

namespace wevi_zivara_app_lib::agent_host {

namespace fs = std::filesystem;

inline constexpr std::string_view kScopeUserHome = "user_home";
inline constexpr std::string_view kScopeFullFilesystem = "full_filesystem";
inline constexpr std::string_view kScopeSandboxShared = "sandbox_shared";
inline constexpr std::string_view kDataDirDenied =
    "FILESYSTEM_SCOPE_DENIED: access to host security data directory is forbidden";
inline constexpr std::string_view kPathChanged = "FILESYSTEM_SCOPE_DENIED: path changed during the operation";

inline constexpr std::string_view kSandboxSystemDirNames[] = {
    "Users", "home", "root",  "tmp", "private", "var", "opt", "etc",    "Volumes", "usr",
    "srv",   "mnt",  "media", "run", "proc",    "sys", "dev", "System", "Library", "data"};

// "user_home": the value of a missing scope setting.
std::string default_host_filesystem_scope();
// The trimmed scope when it is one of the three names; otherwise "sandbox_shared" on
// "ios" and "android", "user_home" elsewhere.
std::string normalize_host_filesystem_scope(std::string_view scope, std::string_view host_os);

// What one resolution needs to know of the backend.
struct FileSandbox {
  std::string scope;     // normalized
  std::string host_os;   // "linux"
  fs::path state_dir;    // the data directory
  fs::path staging_dir;  // its "staging" folder
  HostEnv env;           // read afresh for each resolution
};

// The home folder (HOME, else USERPROFILE, unchanged) when the scope is not
// "sandbox_shared" and it is a directory; otherwise "<staging>/shared_files",
// created on every query (failure ignored).
fs::path shared_storage_root(const FileSandbox& box);
// "<staging>/shared_files" when the root is exactly that folder.
std::optional<fs::path> shared_files_carveout(const fs::path& staging_dir, const fs::path& shared_root);

struct PathKey {
  std::string key;
  std::size_t depth = 0;
  friend bool operator==(const PathKey&, const PathKey&) = default;
};
// Comparison form: "\\?\" dropped, "\" as "/", drive letters lower case, "." and
// ".." folded; all segments lower case when `fold_case`.
PathKey normalize_host_path_key_and_depth(std::string_view path, bool fold_case);
// K lies within R: equal, R is "/" and K absolute, or K begins with R and "/".
bool path_key_within(std::string_view k, std::string_view r);

// The canonical path without following a final link (its parent canonical, the
// name kept); none when neither exists.
std::optional<fs::path> host_canonical_non_following(const fs::path& path);

// True when the path (as given, canonical without its final link, or fully
// canonical) lies in the data directory outside the carve-out; with
// `include_ancestors` also when it is an ancestor of the data directory.
bool host_path_touches_data_dir(const fs::path& path, const fs::path& data_dir, const std::optional<fs::path>& carveout,
                                bool include_ancestors);

// The nearest existing ancestor, canonical, must lie in one of the roots (none:
// any) together with the projected path, and neither may touch the data directory.
std::expected<void, std::string> verify_canonical_ancestor_within_roots(const fs::path& path,
                                                                        const std::vector<fs::path>& roots,
                                                                        const fs::path& data_dir,
                                                                        const std::optional<fs::path>& carveout);

// The scope's roots and the data-directory rules for a path found on disk (an
// open folder's own path): what a write checks again after opening its folder.
std::expected<void, std::string> verify_canonical_in_scope(const FileSandbox& box, const fs::path& canonical);

// Resolves a controller path and judges it under the scope. `no_follow_final`:
// a final link is judged by its parent (the link itself is what a delete removes).
std::expected<ResolvedHostPath, std::string> resolve_agent_file_path(const FileSandbox& box,
                                                                     std::optional<std::string_view> path,
                                                                     bool no_follow_final);

}  // namespace wevi_zivara_app_lib::agent_host
