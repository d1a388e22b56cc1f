// The start-up sweep of update leftovers. No age applies: every match is
// removed whenever a sweep runs, and every failure is ignored.
#include <dirent.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "app/ota_updater/core_patch.hpp"
#include "app/ota_updater/file_util.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara_app_lib::ota_updater {

namespace fs = std::filesystem;

namespace {

enum class Kind { File, Folder };

constexpr std::array<std::string_view, 4> kExactNames = {"wevi-remote-app.old.exe", "wevi-remote-app.staging.exe",
                                                         "wevi-zivara.old.exe", "wevi-zivara.staging.exe"};

// Removes `path` when it is of `kind` (a symbolic link is neither).
void remove_if(const fs::path& path, Kind kind) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return;
  if (kind == Kind::File && fs::is_regular_file(st)) fs::remove(path, ec);
  if (kind == Kind::Folder && fs::is_directory(st)) fs::remove_all(path, ec);
}

// Each entry of `dir` whose name is valid UTF-8, handed to `decide`, which
// names the kind to remove or none. Names are read as the folder gives them:
// the program's folder is listed at every start, a command-line word's
// included, and can be a /usr/bin of thousands of names, each of which a
// directory iterator would make into a path of its own.
template <class Decide>
void sweep_folder(const fs::path& dir, Decide decide) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(dir.c_str()), ::closedir);
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !wevi_proto::unicode::is_valid_utf8(name)) continue;
    if (const std::optional<Kind> kind = decide(name)) remove_if(dir / name, *kind);
  }
}

std::optional<Kind> exe_folder_rule(std::string_view name) {
  if (name.size() < 11) return std::nullopt;
  const std::string lower = wevi_zivara::vault_stores::ascii_lower(name);
  if (lower.starts_with("wevi-remote") &&
      (lower.ends_with(".old.exe") || lower.ends_with(".staging.exe") || lower.ends_with(".staging")))
    return Kind::File;
  if (name.starts_with(kStagePrefix)) return Kind::File;
  if (name.starts_with(".wevi-remote-ota-stage-")) return Kind::Folder;
  if (name == ".Wevi-Zivara-backup.app") return Kind::Folder;
  return std::nullopt;
}

std::optional<Kind> hot_ui_rule(std::string_view name) {
  if (name.size() > 8 && name.starts_with(".staging-")) return Kind::Folder;
  if (name == "state.json.tmp") return Kind::File;
  return std::nullopt;
}

std::optional<Kind> updates_rule(std::string_view name) {
  if (name.size() <= 7) return std::nullopt;
  const std::string lower = wevi_zivara::vault_stores::ascii_lower(name);
  if (lower.find(".part.") != std::string::npos || lower.ends_with(".staging")) return Kind::File;
  return std::nullopt;
}

}  // namespace

void sweep_stale_ota_artifacts_in_dirs(const std::optional<fs::path>& exe_dir,
                                       const std::optional<fs::path>& data_dir) {
  if (exe_dir) {
    for (const std::string_view name : kExactNames) {
      std::error_code ec;
      const fs::path p = *exe_dir / name;
      if (fs::is_regular_file(fs::symlink_status(p, ec))) fs::remove(p, ec);
    }
    sweep_folder(*exe_dir, exe_folder_rule);
  }
  if (data_dir) {
    sweep_folder(*data_dir / "hot_ui", hot_ui_rule);
    sweep_folder(*data_dir / "updates", updates_rule);
  }
}

void cleanup_stale_old_executables() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return;
  sweep_stale_ota_artifacts_in_dirs(exe.parent_path(), std::nullopt);
}

}  // namespace wevi_zivara_app_lib::ota_updater
