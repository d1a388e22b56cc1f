// Installing a hot UI bundle: a signed `ui_bundle` record checked (signature,
// compatibility with this build, newer than the shown version), its archive
// downloaded and verified into "updates", unpacked into a fresh staging
// folder ("hot_ui/.staging-v<version>-<uuid>"), its metadata written, the
// folder switched into place as "hot_ui/v<version>" and the bundle made the
// active, unconfirmed one in "state.json" (the former bundle, when it was
// confirmed, becoming the rollback target). The next load of the web UI
// boots it through the boot-health cycle of hot_ui_store.hpp.
//
// Progress goes to "app-update-progress" when an application handle is given
// ("downloading", "verifying", "applying", "done"; "error" with the failing
// step's text); without one nothing is emitted and the outcome is the same.
// Extraction runs on the blocking pool outside the hot UI lock; only the
// switch and the state update hold it, so descriptor requests meanwhile see
// the old state. Two runs for one version use two staging folders; the later
// switch wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/ota_updater/download.hpp"
#include "app/ota_updater/progress.hpp"
#include "proto/account_ota/ota_artifact.hpp"

namespace wevi_zivara_app_lib::ota_updater {

inline constexpr std::string_view kUiIncompatible =
    "当前前端热更新包与本地宿主版本或 IPC 接口不兼容，请执行完整版本更新";
inline constexpr std::string_view kDowngradePrefix = "OTA_DOWNGRADE_BLOCKED: ";

// What a run may be given besides its inputs; the defaults are the program's.
struct UiStagingOptions {
  // The key the record must be signed with instead of the build's (only the
  // tests pass one; see ota_authority_key).
  std::optional<std::string> authority_key_override;
  // Milliseconds since the Unix epoch, for the record's validity window and
  // "installed_at_ms"; none: the system clock (0 before the epoch).
  std::function<std::uint64_t()> now_ms;
  // The download's time limits (its loopback rule follows the base address).
  OtaDownloadSettings download;
};

// True when the host of `base_url` is exactly 127.0.0.1 or localhost: then
// plain-http loopback addresses pass the record check and the download.
bool is_loopback_cloud_base(std::string_view base_url);

// The whole flow; the normalised bundle version, or the error text of the
// first failing step.
asio::awaitable<std::expected<std::string, std::string>> download_and_stage_ui_bundle(
    std::filesystem::path data_dir, std::string cloud_base_url, std::string authority_key_text,
    std::shared_ptr<const OtaAppHandle> app, wevi_proto::cloud::SignedClientOtaArtifact artifact,
    UiStagingOptions options = {});
asio::awaitable<std::expected<std::string, std::string>> download_and_stage_ui_bundle_unboxed(
    std::filesystem::path data_dir, std::string cloud_base_url, std::string authority_key_text,
    std::shared_ptr<const OtaAppHandle> app, wevi_proto::cloud::SignedClientOtaArtifact artifact,
    UiStagingOptions options);

// The staging job (blocking): extract, check the entry manifest, write
// "ota-meta.json", then under the hot UI lock switch the folder and update
// "state.json". Failures before the switch remove the staging folder and
// leave the store untouched.
std::expected<void, std::string> run_ui_staging_job(const std::filesystem::path& hot_ui,
                                                    const std::filesystem::path& archive, const std::string& version,
                                                    const std::string& baseline_semver, std::uint32_t required_ipc_abi,
                                                    std::uint64_t installed_at_ms);

}  // namespace wevi_zivara_app_lib::ota_updater
