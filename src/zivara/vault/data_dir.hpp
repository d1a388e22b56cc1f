#pragma once
// Where the program keeps its per-user state.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault {

// What the resolver reads from the process: environment variables (raw bytes, need not be
// UTF-8) and the effective user id. Tests pass their own.
struct Environment {
  std::function<std::optional<std::string>(std::string_view name)> get;
  uid_t uid = 0;
};

// The real process environment and user.
Environment process_environment();

// Resolution order: WEVI_ZIVARA_DATA_DIR when set and not empty (returned unchanged);
// else the first of HOME, APPDATA, TMPDIR that is set (an empty value counts as set),
// joined with ".config/wevi-remote"; with none of them set, "/tmp/wevi-remote-<uid>"
// joined with ".config/wevi-remote". Missing folders are created with mode 0700.
//
// One rule holds whichever way the directory was chosen: every folder from below the base
// down to the data directory (the directory itself for WEVI_ZIVARA_DATA_DIR), and the
// folders used below it ("diagnostics", "crash_guard", "staging") when present, must resolve
// (symbolic links followed) to a directory owned by `env.uid` that neither group nor
// others can write, and a symbolic link on the way must be owned by `env.uid` too.
// Otherwise this fails with "refusing data directory folder <folder>: <why>; <fix>". A
// folder that is missing after the attempt to create it fails the same way. On success
// the data directory and every folder and file of `env.uid` in it lose their group and
// other permission bits (folders 0700, files 0600: symbolic links are neither followed nor
// changed, what belongs to someone else is left alone), and the temporary files left in
// the data directory by writers that are gone are removed.
// `dir` itself (not followed if it is a symbolic link) is a directory owned by `uid` with no
// group or other permission bits; otherwise the error names it.
Result<void> check_private_directory(const std::filesystem::path& dir, uid_t uid);

Result<std::filesystem::path> resolve_zivara_data_dir(const Environment& env = process_environment());
// The folder the resolver uses without WEVI_ZIVARA_DATA_DIR, as a path only: nothing is
// created or checked.
std::filesystem::path default_zivara_data_dir(const Environment& env = process_environment());

// A folder below the data directory that a part of the program uses: `data_dir / sub`
// and its missing folders are created with mode 0700, then every folder from
// `data_dir / <first part of sub>` down to it is held to the data directory's rule
// above, with the same refusal text. A pre-made folder others can write, or a link to
// one or to another user's folder, is refused as the data directory would be.
Result<std::filesystem::path> create_data_dir_folder(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& sub, uid_t uid);

}  // namespace wevi_zivara::vault
