#pragma once
// Whole-file replacement: temporary file in the target's folder (exclusive, mode 0600),
// write, fsync, rename over the target. A reader sees the old or the new file, never a
// mixture, and the target is never deleted before the rename: when the rename fails the
// old file stays whole and the call fails.

#include <filesystem>
#include <string_view>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault {

// Temporary name: "." + file name (or "wevi_vault" when it is not UTF-8) + ".tmp." +
// process id + "." + random 64-bit number. Creates the parent folder (0700) when missing.
// Temporary files of the same target left by writers that are gone are removed first.
// Errors: "failed to create parent directory {}: {}", "failed to create temp file {}: {}",
// "failed to write temp file {}: {}", "failed to replace {}: {}". After any failure the
// target is unchanged and the temporary file is gone. The target ends with mode 0600.
Result<void> atomic_write_bytes(const std::filesystem::path& target, ByteView bytes);

}  // namespace wevi_zivara::vault
