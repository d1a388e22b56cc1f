// Android packages from this computer: the preview of a local package file
// (read by the package inspector on the blocking pool) and its installation
// on a connected host's target (uploaded without a transfer kind, so the
// host installs it, and launches it when asked). The staging of package
// bytes the page holds and the packages opened with the application are the
// synchronous adapters of app/commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/commands/session/file_transfer.hpp"
#include "app/state/app_state.hpp"
#include "proto/json/decl.hpp"
#include "zivara/rt/blocking.hpp"

namespace wevi_apk {
struct InspectedPackage;
}  // namespace wevi_apk

namespace wevi_zivara_app_lib {

struct LocalPackagePreview {
  std::string path;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool is_split_bundle = false;
  std::uint64_t split_count = 0;
  std::string package_name;
  std::string app_label;
  std::string version_name;
  std::vector<std::string> native_abis;
  bool arm64_compatible = false;
  bool is_game = false;
  std::string recommended_orientation;
  // "data:<MIME type>;base64,<icon>"; null without icon bytes or their type.
  std::optional<std::string> icon_data_url;
  friend bool operator==(const LocalPackagePreview&, const LocalPackagePreview&) = default;
};
WEVI_JSON_RECORD(LocalPackagePreview);

}  // namespace wevi_zivara_app_lib

namespace wevi_zivara_app_lib::commands {

// The preview of what the inspector found (`path` as given).
LocalPackagePreview package_preview(std::string path, const wevi_apk::InspectedPackage& inspected);

// Inspects the file as one job on `pool`; the inspector's error text
// ("invalid ZIP/APK archive: ...", ...) on failure.
CommandResult<LocalPackagePreview> inspect_local_package(std::string path, wevi_zivara::rt::BlockingPool& pool);

// The host's `install_status` outcome of the upload (package name, detail,
// whether it already held the content).
CommandResult<ZivaraInstallOutcome> install_local_package_to_zivara(const ZivaraAppState& state, std::string host_id,
                                                                    std::string target_id, std::string package_path,
                                                                    bool auto_launch);

}  // namespace wevi_zivara_app_lib::commands
