/*
 * Takes an offered UI bundle from signed description to installed folder. The coroutine verifies
 * the artifact, checks compatibility and version, downloads the archive, and then hands the file
 * work to a blocking pool. That job unpacks into a uniquely named staging folder, checks the entry
 * script, adds metadata, and under the hot UI lock renames the folder into place and updates the
 * persisted state. The order matters: nothing is downloaded before the signature holds, and the
 * state names a version only after its folder exists.
 */
#include "app/ota_updater/ui_staging.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "app/ota_updater/authority.hpp"
#include "app/ota_updater/hot_ui_store.hpp"
#include "app/ota_updater/ui_archive.hpp"
#include "proto/account/version.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::ota_updater {
namespace {

namespace fs = std::filesystem;
namespace policy = wevi_proto::policy;

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Removes the partly filled folder and passes the given text on; an error from the removal itself
// is dropped, so the first cause is what gets reported.
std::unexpected<std::string> staging_failed(const fs::path& staging, std::string text) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  return std::unexpected(std::move(text));
}

}  // namespace

bool is_loopback_cloud_base(std::string_view base_url) {
  const auto scheme = base_url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return rest == "127.0.0.1" || rest == "localhost";
}

std::expected<void, std::string> run_ui_staging_job(const fs::path& hot_ui, const fs::path& archive,
                                                    const std::string& version, const std::string& baseline_semver,
                                                    std::uint32_t required_ipc_abi, std::uint64_t installed_at_ms) {
  std::error_code ec;
  // A sibling of the final folder, so the later rename stays within one parent. The random part
  // keeps two jobs for the same version apart.
  const fs::path staging = hot_ui / (".staging-v" + version + "-" + wevi_zivara::vault::random_uuid_hyphenated());
  fs::remove_all(staging, ec);
  if (auto extracted = extract_safe_ui_tar_gz_file(archive, staging); !extracted)
    return staging_failed(staging, "解压前端热更包失败: " + extracted.error());

  const fs::path entry_file = staging / "wevi-ui-entry.json";
  std::error_code entry_ec;
  // symlink_status does not follow links, so a link is refused just like a missing file.
  if (fs::symlink_status(entry_file, entry_ec).type() != fs::file_type::regular)
    return staging_failed(staging, "前端热更包缺少 wevi-ui-entry.json 入口清单");
  const auto text = read_hot_ui_file(entry_file);
  if (!text) return staging_failed(staging, "前端热更包缺少 wevi-ui-entry.json 入口清单");
  const auto manifest = wevi_proto::json::read_text<UiEntryManifestFile>(*text);
  if (!manifest) return staging_failed(staging, "解析 wevi-ui-entry.json 失败: " + manifest.error().to_string());
  const std::string entry = normalize_bundle_entry(manifest->entry_js);
  // The entry must be a regular file inside the folder; the whole safe path
  // test is the boot descriptor's, but nothing here may look outside.
  if (entry.empty() || !is_safe_rel_path(entry) ||
      fs::symlink_status(staging / entry, ec).type() != fs::file_type::regular)
    return staging_failed(staging, "前端热更包入口脚本缺失");

  // Written while the folder is still in staging, so the installed folder appears with its
  // metadata already in it.
  const InstalledUiMetaFile meta{version, baseline_semver, required_ipc_abi, installed_at_ms};
  const std::string meta_text = wevi_proto::json::write_pretty_text(meta);
  if (auto written = wevi_zivara::vault::atomic_write_bytes(
          staging / "ota-meta.json",
          std::span(reinterpret_cast<const std::uint8_t*>(meta_text.data()), meta_text.size()));
      !written)
    return staging_failed(staging, "写入热更元数据失败: " + written.error());

  // One lock spans the folder switch and the state update, so other holders of it do not see one
  // without the other.
  return with_hot_ui_lock([&]() -> std::expected<void, std::string> {
    const fs::path target = hot_ui / ("v" + version);
    std::error_code switch_ec;
    // A rename cannot replace a non-empty folder, so an earlier install of this version goes
    // first. If the removal fails, the rename fails too and overwrites switch_ec with its own
    // error.
    fs::remove_all(target, switch_ec);
    fs::rename(staging, target, switch_ec);
    if (switch_ec) return std::unexpected("原子切换热更目录失败: " + switch_ec.message());
    // A state that cannot be read is replaced by a default one, and the install goes on.
    HotUiPersistedState state = read_hot_ui_state(hot_ui).value_or(HotUiPersistedState{});
    // Staging a version again lifts its earlier blacklisting.
    std::erase(state.blacklisted_versions, version);
    // Only a version confirmed healthy becomes the fallback. With 1.2.0 active, 1.1.0 as previous
    // good and 1.3.0 arriving, the fallback becomes 1.2.0 if that was confirmed and stays 1.1.0 if
    // not. Reinstalling the active version leaves the fallback alone.
    if (state.healthy_confirmed) {
      auto former = std::exchange(state.active_version, std::nullopt);
      if (former && *former != version) state.previous_good_version = std::move(former);
    }
    state.active_version = version;
    // The new version starts unproven: its boot attempts count from zero and its health has yet to
    // be confirmed.
    state.pending_boot_attempts = 0;
    state.healthy_confirmed = false;
    if (auto saved = save_hot_ui_state(hot_ui, state); !saved) return saved;
    // Last, once the state is saved; a failure to delete the archive does not undo the install.
    fs::remove(archive, switch_ec);
    return {};
  });
}

asio::awaitable<std::expected<std::string, std::string>> download_and_stage_ui_bundle(
    fs::path data_dir, std::string cloud_base_url, std::string authority_key_text,
    std::shared_ptr<const OtaAppHandle> app, wevi_proto::cloud::SignedClientOtaArtifact artifact,
    UiStagingOptions options) {
  auto run = download_and_stage_ui_bundle_unboxed(std::move(data_dir), std::move(cloud_base_url),
                                                  std::move(authority_key_text), std::move(app), std::move(artifact),
                                                  std::move(options));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<std::string, std::string>> download_and_stage_ui_bundle_unboxed(
    fs::path data_dir, std::string cloud_base_url, std::string authority_key_text,
    std::shared_ptr<const OtaAppHandle> app, wevi_proto::cloud::SignedClientOtaArtifact artifact,
    UiStagingOptions options) {
  const std::string version = normalize_ui_version(artifact.version);
  const bool loopback = is_loopback_cloud_base(cloud_base_url);
  // Reports the text as an error event before moving it into the result. The handle may be null,
  // as it is for the background prefetch.
  const auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
    emit_app_update_progress(app.get(), kStageError, version, 0, 0, 0, text);
    return std::unexpected(std::move(text));
  };

  // An override takes the place of the whole key resolution, server-supplied text included.
  const auto key = options.authority_key_override
                       ? ota_authority_key(*options.authority_key_override)
                       : resolve_trusted_authority_pubkey(cloud_base_url, authority_key_text);
  if (!key) co_return std::unexpected(key.error());
  // Read once, so the time used for verification is also the one recorded as the install time.
  const std::uint64_t now = options.now_ms ? options.now_ms() : system_now_ms();
  // Comes before the compatibility and version tests, so those judge fields that the signature has
  // already covered.
  if (auto verified = artifact.verify_with_authority_pubkey(*key, now, loopback); !verified)
    co_return fail(verified.error());
  // The version names folders: digits and dots only.
  if (!artifact.is_ui_compatible_with_client(policy::native_build_version(), kIpcAbi) ||
      !is_folder_safe_ui_version(version))
    co_return fail(std::string(kUiIncompatible));
  const std::string shown = policy::app_display_version();
  const auto target_quad = wevi_proto::cloud::parse_version_quad(version);
  const auto shown_quad = wevi_proto::cloud::parse_version_quad(shown);
  // Strictly newer only: an equal version is refused, and so is one where either side does not
  // parse.
  if (!target_quad || !shown_quad || !(*target_quad > *shown_quad))
    co_return fail(std::string(kDowngradePrefix) + "拒绝安装旧版或同版本前端热更包（当前 " + shown + "，目标 " +
                   version + "）");

  const fs::path archive = data_dir / "updates" / ("ui-bundle-" + version + ".tar.gz");
  OtaDownloadSettings settings = options.download;
  // Overrides whatever the caller's download settings say about loopback HTTP.
  settings.allow_loopback_http = loopback;
  auto download = download_ota_artifact(artifact, archive,
                                        downloading_progress(app, version, kDetailDownloadingUiBundle), settings);
  auto downloaded = co_await std::move(download);
  if (!downloaded) co_return fail(downloaded.error());

  std::error_code ec;
  const auto size = fs::file_size(*downloaded, ec);
  // Used only for progress figures, so a failed size query becomes 0 instead of ending the
  // install.
  const std::uint64_t archive_size = ec ? 0 : size;
  emit_app_update_progress(app.get(), kStageVerifying, version, archive_size, archive_size, 0, kDetailVerified);
  emit_app_update_progress(app.get(), kStageApplying, version, archive_size, archive_size, 0, kDetailApplyingUiBundle);

  // Unpacking and renaming block, so they run off the coroutine's executor. The lambda holds its
  // own copies and does not refer to this frame from the other thread.
  auto job = wevi_zivara::rt::run_blocking_job(
      wevi_zivara::rt::default_blocking_pool(),
      [hot_ui = hot_ui_dir(data_dir), path = *downloaded, version, baseline = artifact.baseline_semver,
       abi = artifact.required_ipc_abi, now] { return run_ui_staging_job(hot_ui, path, version, baseline, abi, now); });
  auto staged = co_await std::move(job);
  // Two layers of result: the outer error means the job itself broke down, the inner one below is
  // what staging reported.
  if (!staged) co_return std::unexpected("热更落盘线程异常: " + staged.error());
  if (!*staged) {
    fs::remove(*downloaded, ec);
    co_return fail(staged->error());
  }
  // Reached only after the folder and the state are both in place, and set before the done event
  // goes out.
  policy::set_active_ota_ui_version(version);
  emit_app_update_progress(app.get(), kStageDone, version, archive_size, archive_size, 0, kDetailDoneUiBundle);
  co_return version;
}

}  // namespace wevi_zivara_app_lib::ota_updater
