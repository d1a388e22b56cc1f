#include "app/commands/settings/update_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/commands/account/external_url.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "app/ota_updater/authority.hpp"
#include "app/ota_updater/ui_staging.hpp"
#include "proto/account/control_origin.hpp"
#include "proto/account/version.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace ota = ota_updater;
using wevi_proto::unicode::trim_white_space;
using wevi_zivara::cloud::AppUpdateCheckView;
using wevi_zivara::cloud::CloudClient;
using CheckResult = std::expected<AppUpdateCheckView, std::string>;
using InstallResult = std::expected<std::string, std::string>;

// What the install task hands back: its result and the view to remember
// (none clears the last check).
struct InstallOutcome {
  InstallResult result;
  std::optional<AppUpdateCheckView> view;
};

// One install's fixed inputs.
struct InstallRun {
  std::shared_ptr<const ota::OtaAppHandle> app;
  std::string base;
  fs::path data_dir;
  UpdateEnv env;
  std::uint64_t now_ms = 0;
};

std::vector<std::string> official_bases(const UpdateEnv& env) {
  if (!env.official_bases.empty()) return env.official_bases;
  return {std::string(wevi_proto::cloud::BUILTIN_PUBLIC_API_BASE),
          std::string(wevi_proto::cloud::BUILTIN_CONTROL_API_BASE), std::string(wevi_proto::cloud::BUILTIN_CLOUD_BASE)};
}

std::string comparable_base(std::string_view base) {
  std::string_view t = trim_white_space(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return wevi_zivara::vault_stores::ascii_lower(t);
}

// The smart check (the manifest asked for), in a frame of its own.
asio::awaitable<CheckResult> smart_check(std::string base) {
  const CloudClient client = CloudClient::create(base);
  const std::string native = wevi_proto::policy::native_build_version();
  const std::string display = wevi_proto::policy::app_display_version();
  auto check = client.check_smart_app_update(kUpdateProduct, kUpdatePlatformSlot, native, display, kUpdateIpcAbi, true);
  co_return co_await std::move(check);
}

void emit_error(const InstallRun& run, std::string_view version, std::string_view text) {
  ota::emit_app_update_progress(run.app.get(), ota::kStageError, version, 0, 0, 0, text);
}

std::uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

ota::OtaDownloadSettings download_settings(const InstallRun& run) {
  ota::OtaDownloadSettings s = run.env.download;
  s.allow_loopback_http = is_loopback_update_base(run.base);
  return s;
}

// The verified download to `destination` with "downloading" events for
// `version`; a failure is reported as "error" with its text.
asio::awaitable<std::expected<fs::path, std::string>> download_reported(InstallRun run, std::string url,
                                                                        std::string sha256, fs::path destination,
                                                                        std::uint64_t max_bytes, std::string version,
                                                                        std::string_view detail) {
  auto download = ota::download_verified_ota_artifact_with_progress(
      std::move(url), std::move(sha256), std::move(destination), max_bytes,
      ota::downloading_progress(run.app, version, detail), download_settings(run));
  auto downloaded = co_await std::move(download);
  if (!downloaded) emit_error(run, version, downloaded.error());
  co_return downloaded;
}

// The check of a signed record before its download, one for the core patch
// and the installer: the flow's key (none in this build: refused without an
// event), then the record's kind and signature; a refusal of the record is
// reported as "error" for `version`.
std::expected<void, std::string> verify_signed_record(const InstallRun& run,
                                                      const wevi_proto::cloud::SignedClientOtaArtifact& record,
                                                      wevi_proto::cloud::OtaArtifactKind kind,
                                                      std::string_view version) {
  const auto key = ota::ota_authority_key(run.env.authority_key_override);
  if (!key) return std::unexpected(key.error());
  auto verified = ota::verify_ota_artifact(record, kind, *key, run.now_ms, is_loopback_update_base(run.base));
  if (!verified) emit_error(run, version, verified.error());
  return verified;
}

asio::awaitable<InstallOutcome> installer_path(InstallRun run, AppUpdateCheckView v) {
  if (!v.ota_full_installer && trim_white_space(v.download_url).empty())
    co_return InstallOutcome{std::unexpected(std::string(kNoInstallerAddress)), std::move(v)};
  const std::string version = v.latest_version;
  // The answer's own address and digest are unsigned: whoever can change the
  // answer could name any file with its digest.
  if (!v.ota_full_installer) {
    emit_error(run, version, kUnsignedInstaller);
    co_return InstallOutcome{std::unexpected(std::string(kUnsignedInstaller)), std::move(v)};
  }
  const wevi_proto::cloud::SignedClientOtaArtifact record = *v.ota_full_installer;
  if (auto verified = verify_signed_record(run, record, wevi_proto::cloud::OtaArtifactKind::FullInstaller, version);
      !verified)
    co_return InstallOutcome{std::unexpected(std::move(verified.error())), std::move(v)};
  const fs::path destination = installer_destination(run.data_dir, v);
  auto download = download_reported(run, record.download_url, record.sha256_hex, destination, record.file_size_bytes,
                                    version, ota::kDetailDownloadingInstaller);
  auto downloaded = co_await std::move(download);
  if (!downloaded) co_return InstallOutcome{std::unexpected(std::move(downloaded.error())), std::move(v)};
  const fs::path path = *downloaded;
  const std::uint64_t size = file_length(path);
  ota::emit_app_update_progress(run.app.get(), ota::kStageApplying, version, size, size, 0,
                                ota::kDetailApplyingInstaller);
  if (wevi_zivara::vault_stores::ascii_lower(destination.filename().native()).ends_with(".appimage")) {
    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::regular)
      fs::permissions(path, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  }
  const std::string text = wevi_proto::unicode::from_utf8_lossy(path.native());
  (void)start_platform_opener(path.native());
  co_return InstallOutcome{text, std::move(v)};
}

// A refusal of the core patch, and whether the installer may take over.
struct PatchFailure {
  std::string text;
  bool may_fall_back = false;
};

asio::awaitable<std::expected<std::string, PatchFailure>> download_and_apply_desktop_core_patch(
    InstallRun run, wevi_proto::cloud::SignedClientOtaArtifact artifact) {
  const std::string target = normalized_update_version(artifact.version);
  if (auto verified = verify_signed_record(run, artifact, wevi_proto::cloud::OtaArtifactKind::CorePatch, target);
      !verified)
    co_return std::unexpected(PatchFailure{std::move(verified.error())});
  const std::string native = wevi_proto::policy::native_build_version();
  if (!wevi_proto::cloud::is_newer_semver(target, native)) {
    std::string text =
        fmt::format("{}拒绝安装旧版或同版本核心补丁（当前 {}，目标 {}）", ota::kDowngradePrefix, native, target);
    emit_error(run, target, text);
    co_return std::unexpected(PatchFailure{std::move(text)});
  }
  const auto place = core_patch_destination(run.data_dir, artifact);
  if (!place) {
    emit_error(run, target, kBadUpdateFileName);
    co_return std::unexpected(PatchFailure{std::string(kBadUpdateFileName)});
  }
  const fs::path destination = *place;
  auto download = download_reported(run, artifact.download_url, artifact.sha256_hex, destination,
                                    artifact.file_size_bytes, target, ota::kDetailDownloadingCorePatch);
  auto downloaded = co_await std::move(download);
  if (!downloaded) co_return std::unexpected(PatchFailure{std::move(downloaded.error()), true});
  const fs::path patch = *downloaded;
  const std::uint64_t size = file_length(patch);
  ota::emit_app_update_progress(run.app.get(), ota::kStageVerifying, target, size, size, 0, ota::kDetailVerified);
  ota::emit_app_update_progress(run.app.get(), ota::kStageApplying, target, size, size, 0,
                                ota::kDetailApplyingCorePatch);
  auto job = wevi_zivara::rt::run_blocking_job(
      wevi_zivara::rt::default_blocking_pool(),
      [app = run.app, data_dir = run.data_dir, patch, target, options = run.env.core_patch] {
        return ota::apply_linux_core_patch_in_place(app.get(), data_dir, patch, target, options);
      });
  auto applied = co_await std::move(job);
  if (!applied) co_return std::unexpected(PatchFailure{"应用核心更新线程异常: " + applied.error(), true});
  if (!*applied) {
    emit_error(run, target, applied->error());
    co_return std::unexpected(PatchFailure{std::move(applied->error()), true});
  }
  co_return "core_restarting:" + target;
}

asio::awaitable<InstallOutcome> download_and_install_app_update_inner(InstallRun run,
                                                                      std::optional<AppUpdateCheckView> reused) {
  AppUpdateCheckView view;
  if (reused) {
    view = std::move(*reused);
  } else {
    auto check = smart_check(run.base);
    auto checked = co_await std::move(check);
    if (!checked) co_return InstallOutcome{std::unexpected(std::move(checked.error())), std::nullopt};
    view = std::move(*checked);
  }
  switch (choose_update_path(view)) {
    case UpdatePath::UiHot: {
      ota::UiStagingOptions options;
      options.authority_key_override = run.env.authority_key_override;
      options.download = run.env.download;
      auto stage = ota::download_and_stage_ui_bundle(run.data_dir, run.base, view.authority_pubkey_hex, run.app,
                                                     *view.ota_ui_bundle, std::move(options));
      auto staged = co_await std::move(stage);
      if (staged) co_return InstallOutcome{"ui_hot_applied:" + *staged, std::nullopt};
      co_return InstallOutcome{std::unexpected(std::move(staged.error())), std::move(view)};
    }
    case UpdatePath::CorePatch: {
      auto patch = download_and_apply_desktop_core_patch(run, *view.ota_core_patch);
      auto patched = co_await std::move(patch);
      if (patched) co_return InstallOutcome{std::move(*patched), std::nullopt};
      if (!patched.error().may_fall_back)
        co_return InstallOutcome{std::unexpected(std::move(patched.error().text)), std::move(view)};
      const CloudClient client = CloudClient::create(run.base);
      const std::string display = wevi_proto::policy::app_display_version();
      auto latest = client.check_latest_release(kUpdateProduct, kUpdatePlatformSlot, display);
      auto release = co_await std::move(latest);
      if (release && release->has_update && release->ota_full_installer &&
          !trim_white_space(release->download_url).empty()) {
        auto install = installer_path(std::move(run), std::move(*release));
        co_return co_await std::move(install);
      }
      co_return InstallOutcome{std::unexpected(std::move(patched.error().text)), std::move(view)};
    }
    case UpdatePath::Installer:
      break;
  }
  auto install = installer_path(std::move(run), std::move(view));
  co_return co_await std::move(install);
}

void remember(ZivaraAppState& state, std::string base, std::string display, std::optional<AppUpdateCheckView> view) {
  const auto now = state.clock().now();
  (void)state.last_app_update_check.with([&](std::optional<LastAppUpdateCheck>& last) {
    if (view)
      last = LastAppUpdateCheck{std::move(base), std::move(display), std::move(*view), now};
    else
      last.reset();
  });
}

}  // namespace

UpdatePath choose_update_path(const AppUpdateCheckView& view) {
  if (view.update_mode == "ui_hot" && view.ota_ui_bundle) return UpdatePath::UiHot;
  if (view.update_mode == "core_silent" && view.ota_core_patch) return UpdatePath::CorePatch;
  return UpdatePath::Installer;
}

bool is_ordinary_update_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return wevi_proto::unicode::is_valid_utf8(name);
}

std::string update_installer_file_name(const AppUpdateCheckView& view) {
  const std::string_view given = trim_white_space(view.file_name);
  std::string name;
  if (given.empty()) {
    name = "wevi-remote-update-" + view.latest_version;
  } else {
    name = fs::path(std::string(given)).filename().native();
  }
  return is_ordinary_update_file_name(name) ? name : std::string(kFallbackInstallerName);
}

std::optional<std::string> core_patch_file_name(std::string_view platform, std::string_view version) {
  std::string name = fmt::format("core-patch-{}-{}.pkg", platform, version);
  if (!is_ordinary_update_file_name(name)) return std::nullopt;
  return name;
}

fs::path installer_destination(const fs::path& data_dir, const AppUpdateCheckView& view) {
  return data_dir / kUpdatesFolder / update_installer_file_name(view);
}

std::optional<fs::path> core_patch_destination(const fs::path& data_dir,
                                               const wevi_proto::cloud::SignedClientOtaArtifact& patch) {
  const auto name = core_patch_file_name(patch.platform, normalized_update_version(patch.version));
  if (!name) return std::nullopt;
  return data_dir / kUpdatesFolder / *name;
}

std::optional<fs::path> update_download_destination(const fs::path& data_dir, const AppUpdateCheckView& view) {
  switch (choose_update_path(view)) {
    case UpdatePath::UiHot:
      return std::nullopt;
    case UpdatePath::CorePatch:
      return core_patch_destination(data_dir, *view.ota_core_patch);
    case UpdatePath::Installer:
      break;
  }
  return installer_destination(data_dir, view);
}

std::string normalized_update_version(std::string_view version) {
  std::string_view t = trim_white_space(version);
  while (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  return std::string(t);
}

bool is_loopback_update_base(std::string_view base_url) {
  if (ota::is_loopback_cloud_base(base_url)) return true;
  // The IPv6 loopback, written "[::1]" in an address.
  const auto scheme = base_url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest == "[::1]" || rest.starts_with("[::1]:");
}

std::string official_update_cloud_base_url(const ZivaraAppState& state, const UpdateEnv& env) {
  const auto bases = official_bases(env);
  const std::string active = active_cloud_base_url(state, bases.front());
  const std::string wanted = comparable_base(active);
  for (const auto& b : bases)
    if (comparable_base(b) == wanted && !wanted.empty()) return active;
  return bases.front();
}

asio::awaitable<CheckResult> check_app_update_inner(std::shared_ptr<ZivaraAppState> state, UpdateEnv env) {
  std::string base = official_update_cloud_base_url(*state, env);
  std::string display = wevi_proto::policy::app_display_version();
  auto check = smart_check(base);
  auto checked = co_await std::move(check);
  if (checked) remember(*state, std::move(base), std::move(display), *checked);
  co_return checked;
}

asio::awaitable<InstallResult> download_and_install_app_update_outer(std::shared_ptr<ZivaraAppState> state,
                                                                     std::shared_ptr<const ota::OtaAppHandle> app,
                                                                     UpdateEnv env) {
  std::string base = official_update_cloud_base_url(*state, env);
  std::string display = wevi_proto::policy::app_display_version();
  std::optional<AppUpdateCheckView> reused;
  const auto now = state->clock().now();
  (void)state->last_app_update_check.read([&](const std::optional<LastAppUpdateCheck>& last) {
    if (!last || last->base_url != base || last->display_version != display || !last->view.has_update) return;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - last->checked_at);
    if (age.count() >= 0 && age <= kUpdateCheckReuse) reused = last->view;
  });
  const std::string pending = reused ? reused->latest_version : std::string();

  InstallRun run{app, base, state->data_dir, std::move(env), state->clock().unix_millis()};
  std::optional<InstallOutcome> outcome;
  std::string failure;
  try {
    auto task =
        asio::co_spawn(co_await asio::this_coro::executor,
                       download_and_install_app_update_inner(std::move(run), std::move(reused)), asio::use_awaitable);
    outcome = co_await std::move(task);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!outcome) {
    std::string text = fmt::format("更新任务异常中断，请重试或前往官网下载新版本 ({})", failure);
    ota::emit_app_update_progress(app.get(), ota::kStageError, pending, 0, 0, 0, text);
    co_return std::unexpected(std::move(text));
  }
  remember(*state, std::move(base), std::move(display), std::move(outcome->view));
  co_return std::move(outcome->result);
}

}  // namespace wevi_zivara_app_lib::commands
