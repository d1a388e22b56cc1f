// The Linux core patch: a gzip copy of the whole new executable (or the new
// AppImage) that replaces the file in place, atomically, and restarts it; and
// the start-up sweep of what earlier updates left behind.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ota_updater/progress.hpp"

namespace wevi_zivara_app_lib::ota_updater {

inline constexpr std::uint64_t kCorePatchMinBytes = 65'536;
inline constexpr std::uint64_t kCorePatchMaxBytes = 128ull << 20;
inline constexpr std::string_view kStagePrefix = ".wevi-remote-stage-";
inline constexpr std::string_view kPatchTooLarge = "OTA_PATCH_TOO_LARGE: core patch expands beyond 128 MiB";
inline constexpr std::string_view kOtaRelaunchFlag = "--ota-relaunch";

// What the core patch replaces and how it restarts; the defaults are the
// program's, tests point them elsewhere.
struct CorePatchOptions {
  // The file to replace; none: `APPIMAGE` when it names an existing regular
  // file (valid UTF-8), else the running executable.
  std::optional<std::filesystem::path> target;
  // Starts the new program with kOtaRelaunchFlag, inheriting environment
  // and standard streams, without waiting for it; none: posix_spawn.
  std::function<void(const std::filesystem::path& program)> start_program;
};

// Starts `program --ota-relaunch` without waiting; the outcome is not looked at.
void start_relaunched_program(const std::filesystem::path& program);

// The file a core patch replaces (see CorePatchOptions::target), or none.
std::optional<std::filesystem::path> core_patch_target();

// Decompresses `patch` (at most 128 MiB) into a staging file beside the
// target, checks its size (at least 64 KiB) and ELF magic, makes it 0755,
// syncs it, renames it onto the target and syncs the folder; then deletes
// the patch, reports "done", lets the exit through, marks a clean exit for
// the crash guard in `data_dir`, starts the target with "--ota-relaunch" and
// asks the application to exit with 0. Any failure before the rename leaves
// the target untouched and returns the error text; a kill at any moment
// leaves either the old target or the whole new one. Blocking: run it on the
// blocking pool.
std::expected<void, std::string> apply_linux_core_patch_in_place(const OtaAppHandle* app,
                                                                 const std::filesystem::path& data_dir,
                                                                 const std::filesystem::path& patch,
                                                                 std::string_view version,
                                                                 const CorePatchOptions& options = {});

// Sweeps the running executable's folder (first thing of every process).
void cleanup_stale_old_executables();

// Removes the leftovers of earlier updates in the executable's folder and in
// the data directory's "hot_ui" and "updates" folders; ignores every failure.
void sweep_stale_ota_artifacts_in_dirs(const std::optional<std::filesystem::path>& exe_dir,
                                       const std::optional<std::filesystem::path>& data_dir);

}  // namespace wevi_zivara_app_lib::ota_updater

namespace wevi_zivara_app_lib::ota_updater {

// The relaunched program's wait for the instance it replaces: tries the
// single-instance lock of `data_dir` every `every` for at most `limit` and
// returns once it is free (true) or the time is up (false). The lock is not
// kept: the start-up takes it as usual right after.
bool wait_for_instance_lock_free(const std::filesystem::path& data_dir,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10),
                                 std::chrono::milliseconds every = std::chrono::milliseconds(100));

}  // namespace wevi_zivara_app_lib::ota_updater
