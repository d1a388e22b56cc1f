// Arbitrary bytes as the update check's answer (`AppUpdateCheckView` JSON),
// also with its file name, version and core patch fields taken straight from
// the bytes, through the install's path choice and file-name rules. No
// crash; a download destination is always one ordinary file directly inside
// "updates" of the data directory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/settings/update_commands.hpp"
#include "proto/json/record.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_update_view {

namespace fs = std::filesystem;
namespace commands = wevi_zivara_app_lib::commands;
using wevi_zivara::cloud::AppUpdateCheckView;

void check(const AppUpdateCheckView& view) {
  const fs::path data_dir = "/data/wevi";
  const fs::path updates = data_dir / commands::kUpdatesFolder;
  const auto path = commands::choose_update_path(view);
  const auto destination = commands::update_download_destination(data_dir, view);
  if (path == commands::UpdatePath::UiHot && destination) std::abort();
  if (path == commands::UpdatePath::Installer && !destination) std::abort();
  if (!destination) return;
  if (destination->parent_path() != updates) std::abort();
  const std::string name = destination->filename().native();
  if (!commands::is_ordinary_update_file_name(name)) std::abort();
  if ((updates / name) != *destination) std::abort();
  if (destination->lexically_normal().parent_path() != updates) std::abort();
}

WEVI_FUZZ_TARGET(fuzz_update_view)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto view = wevi_proto::json::read_text<AppUpdateCheckView>(text)) check(*view);

  // The same bytes as the fields a cloud could fill with anything.
  const std::size_t cut = size / 3;
  AppUpdateCheckView raw;
  raw.file_name = std::string(text.substr(0, cut));
  raw.latest_version = std::string(text.substr(cut, cut));
  raw.update_mode = size % 3 == 0 ? "core_silent" : size % 3 == 1 ? "full_installer" : "ui_hot";
  wevi_proto::cloud::SignedClientOtaArtifact patch;
  patch.platform = raw.latest_version;
  patch.version = std::string(text.substr(2 * cut));
  if (size % 3 != 1) raw.ota_core_patch = patch;
  check(raw);
  raw.update_mode = "core_silent";
  raw.ota_core_patch = patch;
  check(raw);
  return 0;
}

}  // namespace fuzz_update_view
