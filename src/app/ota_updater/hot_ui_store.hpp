// The hot UI store: UI bundles installed beside the embedded assets, one
// version folder each under "hot_ui" of the data directory, the boot state in
// "hot_ui/state.json", and the boot-health cycle that lets a new bundle start
// twice unconfirmed, keeps it once the UI confirms it rendered, and rolls back
// to the previous good bundle (or the embedded assets) otherwise.
//
//   hot_ui/state.json             HotUiPersistedState
//   hot_ui/v<version>/            a bundle's files, "ota-meta.json" and
//                                 "wevi-ui-entry.json"
//   hot_ui/.staging-v<version>-<uuid>/   a bundle being extracted (staging)
//
// A version names a folder only when it is ASCII digits and dots (after the
// usual trim and leading "v" removal): a state file naming another form is
// treated as an incompatible bundle before any folder is touched.
//
// All functions are synchronous, take the data directory (or its "hot_ui"
// folder where said) and hold the process-wide hot UI lock for their whole
// read-modify-write; a poisoned lock is passed through. Save failures are
// ignored by the boot-cycle operations: the decision taken stands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "proto/json/decl.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara_app_lib::ota_updater {

// The IPC interface revision of this build.
inline constexpr std::uint32_t kIpcAbi = 5;

// "hot_ui/state.json". Every key may be missing (its default applies);
// unknown keys are skipped; an array of the five values in order is read
// too. Written pretty-printed, two blanks per level, keys in member order.
struct HotUiPersistedState {
  std::optional<std::string> active_version;         // null: the embedded assets
  std::optional<std::string> previous_good_version;  // the rollback target
  std::uint32_t pending_boot_attempts = 0;           // unconfirmed boots served
  bool healthy_confirmed = false;
  std::vector<std::string> blacklisted_versions;  // never booted again
  friend bool operator==(const HotUiPersistedState&, const HotUiPersistedState&) = default;
};
WEVI_JSON_RECORD(HotUiPersistedState);

// "ota-meta.json" of a version folder; all four keys required.
struct InstalledUiMetaFile {
  std::string version;
  std::string baseline_semver;
  std::uint32_t required_ipc_abi = 0;
  std::uint64_t installed_at_ms = 0;  // ms since the Unix epoch
};
WEVI_JSON_RECORD(InstalledUiMetaFile);

// "wevi-ui-entry.json", shipped inside the bundle: "entryJs" (required) and
// "cssFiles" (default empty), relative to the bundle folder.
struct UiEntryManifestFile {
  std::string entry_js;
  std::vector<std::string> css_files;
};
WEVI_JSON_RECORD(UiEntryManifestFile);

// The answer of `get_hot_ui_boot_descriptor`, compact JSON in member order
// ("active", "version", "nativeVersion", "baseUrl", "entryJs", "cssFiles").
struct HotUiBootDescriptor {
  bool active = false;
  std::string version;
  std::string native_version;
  std::string base_url;  // "weviota://localhost/v<version>", no trailing slash
  std::string entry_js;
  std::vector<std::string> css_files;
  friend bool operator==(const HotUiBootDescriptor&, const HotUiBootDescriptor&) = default;
};
WEVI_JSON_RECORD(HotUiBootDescriptor);

// ---------------------------------------------------------------- the lock

// Held around every read-modify-write of "state.json" and the folder switch
// of staging. A holder that threw poisons it; later holders then run unlocked.
wevi_zivara::rt::Guarded<std::monostate>& hot_ui_lock();

template <class F>
auto with_hot_ui_lock(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto& lock = hot_ui_lock();
  if (!lock.poisoned()) {
    auto locked = lock.with([&](std::monostate&) { return f(); });
    if constexpr (std::is_void_v<R>) {
      if (locked) return;
    } else {
      if (locked) return std::move(*locked);
    }
  }
  return f();
}

// ---------------------------------------------------------------- helpers

// Trimmed, then every leading "v" or "V" removed.
std::string normalize_ui_version(std::string_view text);

// Non-empty ASCII digits and dots: the versions that may name a folder.
bool is_folder_safe_ui_version(std::string_view version);

// The safe relative path test: not empty, no backslash, colon or NUL, and
// no empty, "." or ".." piece between slashes.
bool is_safe_rel_path(std::string_view path);

// "hot_ui" of the data directory.
std::filesystem::path hot_ui_dir(const std::filesystem::path& data_dir);

// The whole file, none when it cannot be opened or read.
std::optional<std::string> read_hot_ui_file(const std::filesystem::path& path);

// "state.json" of the hot UI folder; none when missing, unreadable or not a
// state record.
std::optional<HotUiPersistedState> read_hot_ui_state(const std::filesystem::path& hot_ui);

// Creates the folder, then replaces "state.json" atomically (unique
// temporary name, fsync, rename). Errors: "failed creating hot_ui dir: ...",
// "failed writing hot_ui state: ..." / "failed committing hot_ui state: ...".
std::expected<void, std::string> save_hot_ui_state(const std::filesystem::path& hot_ui,
                                                   const HotUiPersistedState& state);

// A bundle fits this executable: a later build of the native
// major.minor.patch, a folder-safe version, an "ota-meta.json" that reads and
// needs IPC revision 5, and a regular "wevi-ui-entry.json".
bool is_installed_ui_dir_compatible(const std::filesystem::path& hot_ui, std::string_view version,
                                    std::string_view native_version);

// Deletes every "v*" folder but "v"+keep_a and "v"+keep_b; files, staging
// folders and anything else stay. Errors are skipped.
void prune_unused_hot_ui_dirs(const std::filesystem::path& hot_ui, const std::optional<std::string>& keep_a,
                              const std::optional<std::string>& keep_b);

// Entry texts of a bundle manifest: trimmed, leading "/" removed.
std::string normalize_bundle_entry(std::string_view entry);

// ---------------------------------------------------------------- boot cycle

// Once per start, before the shell: sweeps update leftovers, then settles
// the active bundle (an incompatible one clears active and previous good and
// every version folder) and records it in the runtime version registry.
void init_hot_ui_on_startup(const std::filesystem::path& data_dir);

// What the web UI boots now; counts an unconfirmed boot, and the request
// after the second counted boot blacklists the bundle and rolls back.
// Never fails: the embedded assets' descriptor is the fallback.
HotUiBootDescriptor get_hot_ui_boot_descriptor_inner(const std::filesystem::path& data_dir);

// Blacklists the reported version (rolling back when it is active) and
// writes a WARN "ota.ui_rollback" diagnostic record, on every call.
void report_hot_ui_boot_failure_inner(const std::filesystem::path& data_dir, std::string_view version,
                                      std::string_view reason);

// The active version rendered: confirmed, count reset, other version
// folders pruned but the previous good one. Any other version is ignored.
void confirm_hot_ui_healthy_inner(const std::filesystem::path& data_dir, std::string_view version);

}  // namespace wevi_zivara_app_lib::ota_updater
