/*
 * Decides which UI bundle boots and records that decision in the state file, with the embedded
 * assets as the last resort. Startup drops a bundle that does not fit the executable; a later
 * descriptor request checks the active bundle again and, while it is unconfirmed, counts the
 * attempt before serving it. A health confirmation ends the counting, whereas a failure report or
 * a used-up count blacklists the version and moves to the previous good one. Each of these
 * operations loads, decides and saves inside a single with_hot_ui_lock call, so that none works
 * from a state another is changing.
 */
#include "app/ota_updater/hot_ui_store.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "app/ota_updater/core_patch.hpp"
#include "proto/account/version.hpp"
#include "proto/diag/diag.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::ota_updater {

using namespace wevi_proto::json;

// The order of the entries is also the order of the values in the array form, so moving one
// changes how such a file is read.
WEVI_JSON_RECORD_IMPL(HotUiPersistedState, "HotUiPersistedState", Positional::Yes,
                      optional("active_version", &HotUiPersistedState::active_version),
                      optional("previous_good_version", &HotUiPersistedState::previous_good_version),
                      defaulted("pending_boot_attempts", &HotUiPersistedState::pending_boot_attempts, std::uint32_t{0}),
                      defaulted("healthy_confirmed", &HotUiPersistedState::healthy_confirmed, false),
                      defaulted("blacklisted_versions", &HotUiPersistedState::blacklisted_versions,
                                std::vector<std::string>{}))

WEVI_JSON_RECORD_IMPL(InstalledUiMetaFile, "InstalledUiMetaFile", Positional::Yes,
                      required("version", &InstalledUiMetaFile::version),
                      required("baseline_semver", &InstalledUiMetaFile::baseline_semver),
                      required("required_ipc_abi", &InstalledUiMetaFile::required_ipc_abi),
                      required("installed_at_ms", &InstalledUiMetaFile::installed_at_ms))

WEVI_JSON_RECORD_IMPL(UiEntryManifestFile, "UiEntryManifestFile", Positional::Yes,
                      required("entryJs", &UiEntryManifestFile::entry_js),
                      defaulted("cssFiles", &UiEntryManifestFile::css_files, std::vector<std::string>{}))

WEVI_JSON_RECORD_IMPL(HotUiBootDescriptor, "HotUiBootDescriptor", Positional::No,
                      required("active", &HotUiBootDescriptor::active),
                      required("version", &HotUiBootDescriptor::version),
                      required("nativeVersion", &HotUiBootDescriptor::native_version),
                      required("baseUrl", &HotUiBootDescriptor::base_url),
                      required("entryJs", &HotUiBootDescriptor::entry_js),
                      required("cssFiles", &HotUiBootDescriptor::css_files))

namespace {

namespace fs = std::filesystem;
namespace policy = wevi_proto::policy;

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kMetaFile = "ota-meta.json";
constexpr std::string_view kEntryFile = "wevi-ui-entry.json";
constexpr std::string_view kBaseUrl = "weviota://localhost/v";

// A file that cannot be read and one that does not parse as T both give nullopt; callers cannot
// tell them apart and treat either as absent.
template <class T>
std::optional<T> read_record_file(const fs::path& path) {
  const auto text = read_hot_ui_file(path);
  if (!text) return std::nullopt;
  auto record = read_text<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// symlink_status does not follow links, so a link to a regular file is refused. A missing path or
// a failed lookup gives another type and thus false.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

// The version has to pass is_folder_safe_ui_version first, since it becomes part of a path here.
// Pruning compares against the same "v" prefix.
fs::path version_dir(const fs::path& hot_ui, std::string_view version) { return hot_ui / ("v" + std::string(version)); }

// Previous good taken out; it boots (confirmed) when present and not
// blacklisted, else the embedded assets do.
void roll_back(HotUiPersistedState& s) {
  auto previous = std::exchange(s.previous_good_version, std::nullopt);
  if (previous && !contains(s.blacklisted_versions, *previous)) {
    s.active_version = std::move(previous);
    // A confirmed version is served without counting boot attempts.
    s.healthy_confirmed = true;
  } else {
    s.active_version.reset();
    s.healthy_confirmed = false;
  }
  s.pending_boot_attempts = 0;
}

// The active flag stays false and the address and file fields stay empty; both versions are the
// executable's own.
HotUiBootDescriptor builtin_descriptor() {
  const std::string native = policy::native_build_version();
  HotUiBootDescriptor d;
  d.version = native;
  d.native_version = native;
  return d;
}

// The manifest's entries that name regular files inside the bundle.
std::optional<std::string> bundle_file(const fs::path& dir, std::string_view entry) {
  // The path is checked before it is joined to the folder. The result is the cleaned relative
  // path, not the joined one.
  std::string path = normalize_bundle_entry(entry);
  if (path.empty() || !is_safe_rel_path(path) || !is_regular(dir / path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> read_hot_ui_file(const fs::path& path) {
  return wevi_zivara::vault::read_whole_text(path);  // none for a folder too: its read fails
}

wevi_zivara::rt::Guarded<std::monostate>& hot_ui_lock() {
  // Built on the first call, which the language makes thread-safe, and shared by the whole
  // process.
  static wevi_zivara::rt::Guarded<std::monostate> lock("HOT_UI_LOCK");
  return lock;
}

std::string normalize_ui_version(std::string_view text) {
  std::string_view v = wevi_proto::unicode::trim_white_space(text);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return std::string(v);
}

// Without a slash the version stays a single path component, and the "v" put before it keeps even
// ".." from naming the parent folder.
bool is_folder_safe_ui_version(std::string_view version) {
  return !version.empty() && std::ranges::all_of(version, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_safe_rel_path(std::string_view path) {
  // The explicit length 3 is needed to include the NUL, where a plain literal would end.
  if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Empty pieces cover a leading, doubled or trailing slash: "/a", "a//b" and "a/" all fail.
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

fs::path hot_ui_dir(const fs::path& data_dir) { return data_dir / "hot_ui"; }

// A manifest entry written from the root, "/assets/main.js", becomes "assets/main.js"; left as it
// was, is_safe_rel_path would refuse its empty first piece.
std::string normalize_bundle_entry(std::string_view entry) {
  std::string_view p = wevi_proto::unicode::trim_white_space(entry);
  while (p.starts_with('/')) p.remove_prefix(1);
  return std::string(p);
}

std::optional<HotUiPersistedState> read_hot_ui_state(const fs::path& hot_ui) {
  return read_record_file<HotUiPersistedState>(hot_ui / kStateFile);
}

std::expected<void, std::string> save_hot_ui_state(const fs::path& hot_ui, const HotUiPersistedState& state) {
  std::error_code ec;
  fs::create_directories(hot_ui, ec);
  if (ec) return std::unexpected("failed creating hot_ui dir: " + ec.message());
  const std::string text = write_pretty_text(state);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = wevi_zivara::vault::atomic_write_bytes(hot_ui / kStateFile, bytes); !written) {
    // The wording of atomic_write_bytes' error is what separates a failed rename from a failed
    // write, so this prefix has to match that text.
    const bool commit = written.error().starts_with("failed to replace");
    return std::unexpected((commit ? "failed committing hot_ui state: " : "failed writing hot_ui state: ") +
                           written.error());
  }
  return {};
}

bool is_installed_ui_dir_compatible(const fs::path& hot_ui, std::string_view version, std::string_view native_version) {
  if (!is_folder_safe_ui_version(version)) return false;
  const auto bundle = wevi_proto::cloud::parse_version_quad(version);
  const auto native = wevi_proto::cloud::parse_version_quad(native_version);
  if (!bundle || !native) return false;
  if (!(*bundle > *native) || bundle->major != native->major || bundle->minor != native->minor ||
      bundle->patch != native->patch)
    return false;
  const fs::path dir = version_dir(hot_ui, version);
  const auto meta = read_record_file<InstalledUiMetaFile>(dir / kMetaFile);
  if (!meta || meta->required_ipc_abi != kIpcAbi) return false;
  // Only the presence of the entry file is tested; its content is read when the boot descriptor is
  // built.
  return is_regular(dir / kEntryFile);
}

void prune_unused_hot_ui_dirs(const fs::path& hot_ui, const std::optional<std::string>& keep_a,
                              const std::optional<std::string>& keep_b) {
  std::error_code ec;
  fs::directory_iterator it(hot_ui, ec);
  if (ec) return;
  // Folders are collected first and deleted after the loop, so the directory does not change under
  // the iterator.
  std::vector<fs::path> doomed;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder needs its own test to be left in place.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!wevi_proto::unicode::is_valid_utf8(name) || !name.starts_with('v')) continue;
    // An unset keep value protects nothing; with both unset, every matching version folder goes.
    if (keep_a && name == "v" + *keep_a) continue;
    if (keep_b && name == "v" + *keep_b) continue;
    doomed.push_back(it->path());
  }
  for (const auto& dir : doomed) fs::remove_all(dir, ec);
}

void init_hot_ui_on_startup(const fs::path& data_dir) {
  with_hot_ui_lock([&] {
    sweep_stale_ota_artifacts_in_dirs(std::nullopt, data_dir);
    const fs::path hot_ui = hot_ui_dir(data_dir);
    auto state = read_hot_ui_state(hot_ui);
    if (!state || !state->active_version) return policy::set_active_ota_ui_version(std::nullopt);
    if (is_installed_ui_dir_compatible(hot_ui, *state->active_version, policy::native_build_version()))
      return policy::set_active_ota_ui_version(*state->active_version);
    // Both versions are cleared because the prune below deletes their folders too. The blacklist
    // is kept, so a version that failed before stays barred.
    state->active_version.reset();
    state->previous_good_version.reset();
    state->pending_boot_attempts = 0;
    state->healthy_confirmed = false;
    (void)save_hot_ui_state(hot_ui, *state);
    // Runs after the save, so a stop between the two leaves surplus folders rather than a saved
    // state that names deleted ones.
    prune_unused_hot_ui_dirs(hot_ui, std::nullopt, std::nullopt);
    policy::set_active_ota_ui_version(std::nullopt);
  });
}

HotUiBootDescriptor get_hot_ui_boot_descriptor_inner(const fs::path& data_dir) {
  return with_hot_ui_lock([&]() -> HotUiBootDescriptor {
    const fs::path hot_ui = hot_ui_dir(data_dir);
    auto state = read_hot_ui_state(hot_ui);
    if (!state) return builtin_descriptor();
    const std::string native = policy::native_build_version();
    const auto fall_back = [&] {
      roll_back(*state);
      (void)save_hot_ui_state(hot_ui, *state);
    };
    // Each pass either returns or takes the previous good version out, so
    // this ends after at most two passes.
    while (state->active_version) {
      const std::string active = *state->active_version;
      // Checked on each request, not just at startup, because the folder or the state may have
      // changed since.
      if (contains(state->blacklisted_versions, active) || !is_installed_ui_dir_compatible(hot_ui, active, native)) {
        fall_back();
        continue;
      }
      if (!state->healthy_confirmed) {
        // The count is raised and saved before the bundle is served, so a boot that crashes is
        // counted as well. Requests one and two raise it from 0 to 1 and from 1 to 2; the third
        // finds 2 and gives up on the version.
        if (state->pending_boot_attempts >= 2) {
          // Has to come before the rollback, which consults the blacklist when it judges the
          // previous version.
          state->blacklisted_versions.push_back(active);
          fall_back();
          continue;
        }
        ++state->pending_boot_attempts;
        (void)save_hot_ui_state(hot_ui, *state);
      }
      const fs::path dir = version_dir(hot_ui, active);
      const auto manifest = read_record_file<UiEntryManifestFile>(dir / kEntryFile);
      const auto entry = manifest ? bundle_file(dir, manifest->entry_js) : std::nullopt;
      // An unreadable manifest or a missing entry script rolls back without blacklisting, so the
      // same version is not barred from a later install.
      if (!entry) {
        fall_back();
        continue;
      }
      HotUiBootDescriptor d;
      d.active = true;
      d.version = active;
      d.native_version = native;
      d.base_url = std::string(kBaseUrl) + active;
      d.entry_js = *entry;
      // Style sheets are optional: an entry that is unsafe or missing is dropped and the bundle
      // still boots.
      for (const auto& css : manifest->css_files)
        if (auto kept = bundle_file(dir, css)) d.css_files.push_back(std::move(*kept));
      policy::set_active_ota_ui_version(active);
      return d;
    }
    // Reached when no bundle is left; the registry must not go on naming one that was rolled back.
    policy::set_active_ota_ui_version(std::nullopt);
    return builtin_descriptor();
  });
}

void report_hot_ui_boot_failure_inner(const fs::path& data_dir, std::string_view version, std::string_view reason) {
  const std::string v = normalize_ui_version(version);
  with_hot_ui_lock([&] {
    const fs::path hot_ui = hot_ui_dir(data_dir);
    // Without a readable state a default one is used, so the reported version is still recorded as
    // blacklisted.
    HotUiPersistedState state = read_hot_ui_state(hot_ui).value_or(HotUiPersistedState{});
    if (!v.empty()) {
      if (!contains(state.blacklisted_versions, v)) state.blacklisted_versions.push_back(v);
      // The version is already on the list here, so a previous good version equal to it is refused
      // too. A report about an inactive version leaves the active one as it is.
      if (state.active_version == v) roll_back(state);
    }
    (void)save_hot_ui_state(hot_ui, state);
    policy::set_active_ota_ui_version(state.active_version);
  });
  wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Warn, "ota.ui_rollback",
                                "rolled back broken hot_ui v" + v + ": " + std::string(reason));
}

void confirm_hot_ui_healthy_inner(const fs::path& data_dir, std::string_view version) {
  const std::string v = normalize_ui_version(version);
  with_hot_ui_lock([&] {
    const fs::path hot_ui = hot_ui_dir(data_dir);
    auto state = read_hot_ui_state(hot_ui);
    // A late confirmation from a bundle already rolled back must not confirm its replacement. An
    // unset active version also differs from v and ends here.
    if (!state || state->active_version != v) return;
    state->healthy_confirmed = true;
    state->pending_boot_attempts = 0;
    (void)save_hot_ui_state(hot_ui, *state);
    // The previous good folder stays, since a later failure report can still roll back to it.
    prune_unused_hot_ui_dirs(hot_ui, state->active_version, state->previous_good_version);
  });
}

}  // namespace wevi_zivara_app_lib::ota_updater
