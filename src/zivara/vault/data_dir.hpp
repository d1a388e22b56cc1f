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
// Without HOME the base may be a folder other users can write to, so every folder from
// below that base down to the data directory must then be a real directory owned by
// `env.uid` with no group or other permission bits; otherwise this fails and names the
// offending folder. With WEVI_ZIVARA_DATA_DIR or HOME a folder that cannot be created is
// not an error here; it shows up as the failure of the first file operation in it.
// `dir` itself (not followed if it is a symbolic link) is a directory owned by `uid` with no
// group or other permission bits; otherwise the error names it.
Result<void> check_private_directory(const std::filesystem::path& dir, uid_t uid);

Result<std::filesystem::path> resolve_zivara_data_dir(const Environment& env = process_environment());

}  // namespace wevi_zivara::vault
