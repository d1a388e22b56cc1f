// The update commands: `check_app_update` asks the maker's cloud what update
// applies to this build, `download_and_install_app_update` acts on the
// answer (a hot UI bundle, a core patch replacing the executable, or a full
// installer handed to the desktop's opener). An install within 89 s of a
// check for the same base and display version reuses its answer.
//
// The core patch and the full installer pass the same check before anything
// is downloaded: a signed record of their kind, accepted under the update
// authority key; the download then takes address, digest and size from that
// record alone. An installer offered without a signed record (only the
// answer's plain fields) is refused, nothing downloaded or opened.
//
// A core patch refused by its key, signature, validity, address, size, hash
// or version check ends the install with that text; only a failed download
// or apply falls back to the latest full installer (which would otherwise be
// a way round the signature), and only to one with a signed record. Every
// file goes into the data directory's "updates" folder under a name that is
// one ordinary path component.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/settings/settings_env.hpp"
#include "app/ota_updater/progress.hpp"
#include "app/state/app_state.hpp"
#include "zivara/cloud/client/update_check.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kUpdateProduct = "wevi-remote";
inline constexpr std::string_view kUpdatePlatformSlot = "linux-x64";
inline constexpr std::uint32_t kUpdateIpcAbi = 5;
inline constexpr std::chrono::seconds kUpdateCheckReuse{89};
inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kFallbackInstallerName = "wevi-remote-update.apk";
inline constexpr std::string_view kNoInstallerAddress = "暂无当前平台的更新包下载地址";
inline constexpr std::string_view kBadUpdateFileName = "OTA_BAD_FILE_NAME: 更新包的文件名无效，请前往官网下载新版本";
inline constexpr std::string_view kUnsignedInstaller =
    "OTA_UNSIGNED_INSTALLER: 更新安装包没有签名记录，已拒绝下载，请前往官网下载新版本";

// Which way an answer is installed.
enum class UpdatePath { UiHot, CorePatch, Installer };

// "ui_hot" with its bundle, "core_silent" with its patch, else the installer.
UpdatePath choose_update_path(const wevi_zivara::cloud::AppUpdateCheckView& view);

// True when `name` can stand as one file inside the updates folder: not
// empty, valid UTF-8, no "/", "\\" or NUL, not "." or "..", no leading "-".
bool is_ordinary_update_file_name(std::string_view name);

// The installer's file name: "wevi-remote-update-{latest_version}" for a
// blank `file_name`, else its last path component; kFallbackInstallerName
// whenever the result is not an ordinary name.
std::string update_installer_file_name(const wevi_zivara::cloud::AppUpdateCheckView& view);

// "core-patch-{platform}-{version}.pkg", or none when that is not an
// ordinary name.
std::optional<std::string> core_patch_file_name(std::string_view platform, std::string_view version);

// The files of the two download paths: data_dir/"updates"/<name>; none for a
// core patch whose name is not ordinary.
std::filesystem::path installer_destination(const std::filesystem::path& data_dir,
                                            const wevi_zivara::cloud::AppUpdateCheckView& view);
std::optional<std::filesystem::path> core_patch_destination(const std::filesystem::path& data_dir,
                                                            const wevi_proto::cloud::SignedClientOtaArtifact& patch);
// The file the chosen path downloads to; none for the hot UI bundle (its
// staging picks its own) and for a refused core patch name.
std::optional<std::filesystem::path> update_download_destination(const std::filesystem::path& data_dir,
                                                                 const wevi_zivara::cloud::AppUpdateCheckView& view);

// A version trimmed, with every leading "v" or "V" removed.
std::string normalized_update_version(std::string_view version);

// True when the base's host is exactly 127.0.0.1, ::1 or localhost.
bool is_loopback_update_base(std::string_view base_url);

// The account's active base when, trimmed, without trailing "/" and in
// lower case, it is one of the official bases (then exactly as the account
// has it); else the official public API base.
std::string official_update_cloud_base_url(const ZivaraAppState& state, const UpdateEnv& env);

// The smart check on the update base; a success is remembered as the last check.
asio::awaitable<std::expected<wevi_zivara::cloud::AppUpdateCheckView, std::string>> check_app_update_inner(
    std::shared_ptr<ZivaraAppState> state, UpdateEnv env);

// The install as a task of its own; the success text ("ui_hot_applied:{v}",
// "core_restarting:{v}" or the installer's path) or the error text.
asio::awaitable<std::expected<std::string, std::string>> download_and_install_app_update_outer(
    std::shared_ptr<ZivaraAppState> state, std::shared_ptr<const ota_updater::OtaAppHandle> app, UpdateEnv env);

}  // namespace wevi_zivara_app_lib::commands
