// The plain release check, the smart check over the OTA manifest (falling back to the plain
// one whenever the manifest cannot be had) and the change-log entry of the offered version.
#include "zivara/cloud/client/update_check.hpp"

#include <vector>

#include "proto/account/version.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/cloud_urls.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/cloud/client/reply_records.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::ClientOtaManifestResponse;
using wevi_proto::cloud::is_newer_semver;
using wevi_proto::cloud::parse_version_quad;
using wevi_proto::cloud::PublicChangelogEntry;
using wevi_proto::cloud::SignedClientOtaArtifact;
using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(AppUpdateCheckView, "AppUpdateCheckView", Positional::No,
                      required("current_version", &AppUpdateCheckView::current_version),
                      required("latest_version", &AppUpdateCheckView::latest_version),
                      required("has_update", &AppUpdateCheckView::has_update),
                      required("product", &AppUpdateCheckView::product),
                      required("platform_slot", &AppUpdateCheckView::platform_slot),
                      required("file_name", &AppUpdateCheckView::file_name),
                      required("file_size_bytes", &AppUpdateCheckView::file_size_bytes),
                      required("sha256", &AppUpdateCheckView::sha256),
                      required("download_url", &AppUpdateCheckView::download_url),
                      required("published_at", &AppUpdateCheckView::published_at),
                      required("update_mode", &AppUpdateCheckView::update_mode),
                      required("is_major_baseline_update", &AppUpdateCheckView::is_major_baseline_update),
                      required("native_version", &AppUpdateCheckView::native_version),
                      optional("active_ui_version", &AppUpdateCheckView::active_ui_version),
                      required("authority_pubkey_hex", &AppUpdateCheckView::authority_pubkey_hex),
                      optional("ota_ui_bundle", &AppUpdateCheckView::ota_ui_bundle, Emit::OmitIfAbsent),
                      optional("ota_core_patch", &AppUpdateCheckView::ota_core_patch, Emit::OmitIfAbsent),
                      optional("ota_full_installer", &AppUpdateCheckView::ota_full_installer, Emit::OmitIfAbsent),
                      optional("target_changelog", &AppUpdateCheckView::target_changelog, Emit::OmitIfAbsent))

namespace {

using wire::LatestDto;

// An address given directly wins, then the first mirror marked primary, then simply the first
// mirror, and an empty string when there is none. A direct address of blanks counts as missing:
// with " " and the mirrors A and B, B being primary, the answer is B. A direct address is returned
// untrimmed.
std::string download_address(const LatestDto& dto) {
  if (dto.download_url && !wevi_proto::unicode::trim_white_space(*dto.download_url).empty()) return *dto.download_url;
  for (const auto& m : dto.mirrors)
    if (m.primary) return m.url;
  return dto.mirrors.empty() ? std::string() : dto.mirrors.front().url;
}

bool same_baseline(std::string_view a, std::string_view b) {
  auto x = parse_version_quad(a);
  auto y = parse_version_quad(b);
  return x && y && x->major == y->major && x->minor == y->minor && x->patch == y->patch;
}

// Both sides of the change-log comparison pass through here, so " v1.4.0" and "1.4.0" name the
// same version. Each leading v or V is dropped, not just one.
std::string normalized_version(std::string_view v) {
  std::string_view t = wevi_proto::unicode::trim_white_space(v);
  while (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  return std::string(t);
}

}  // namespace

// Looks up the change-log entry for a version when the caller has none yet; an existing entry is
// handed back without a request. The views must stay valid across the await, which holds for the
// callers here because the version text lives in their own frames.
asio::awaitable<std::optional<PublicChangelogEntry>> CloudClient::resolve_target_changelog_fallback(
    std::optional<PublicChangelogEntry> existing, std::string_view product, std::string_view target_version) const {
  if (existing) co_return existing;
  const std::string target = normalized_version(target_version);
  // Without this, a blank target would match any entry whose version is blank too.
  if (target.empty()) co_return std::nullopt;
  auto entries = co_await fetch_public_changelogs(product);
  // The entry is an extra, so a failed fetch only leaves it out and does not fail the update
  // check.
  if (!entries) co_return std::nullopt;
  // The first match in the cloud's order wins.
  for (auto& e : *entries)
    if (normalized_version(e.version) == target) co_return std::move(e);
  co_return std::nullopt;
}

asio::awaitable<std::expected<AppUpdateCheckView, std::string>> CloudClient::check_latest_release(
    std::string_view product, std::string_view platform_slot, std::string_view current_version) const {
  const std::string url = urls::latest_release(base_url_, product, platform_slot);
  auto reply =
      co_await send_resilient_or(*this, [&](const HttpClient&) { return cloud_request("GET", url); }, "检查更新失败: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected("检查更新返回状态 " + describe_status(reply->status));
  auto dto = decode_body<LatestDto>(*reply, "解析更新信息失败: ");
  if (!dto) co_return std::unexpected(std::move(dto.error()));
  AppUpdateCheckView v;
  v.current_version = std::string(current_version);
  v.latest_version = dto->version;
  // Compared with the version the caller passed in, whereas the baseline test further down uses
  // the native build's version. The two can differ, so one result does not follow from the other.
  v.has_update = is_newer_semver(dto->version, current_version);
  v.product = std::string(product);
  v.platform_slot = std::string(platform_slot);
  v.file_name = dto->file_name;
  // The exact byte count wins whenever it is present, even when it is 0. Otherwise megabytes are
  // converted: 12 gives 12 * 1048576 = 12582912 bytes. With neither, the size is 0.
  v.file_size_bytes = dto->file_size_bytes ? *dto->file_size_bytes
                      : dto->file_size_mb  ? *dto->file_size_mb * 1048576u
                                           : 0;
  v.sha256 = dto->sha256;
  v.download_url = download_address(*dto);
  v.ota_full_installer = dto->signed_installer;
  v.published_at = dto->published_at;
  v.update_mode = v.has_update ? "full_installer" : "none";
  v.native_version = wevi_proto::policy::native_build_version();
  // Needs an actual update first. With the native build at 2.3.4, an offered 2.4.0 is a baseline
  // update, and so is an offered version that does not parse, provided it was judged newer.
  v.is_major_baseline_update = v.has_update && !same_baseline(dto->version, v.native_version);
  v.active_ui_version = wevi_proto::policy::active_ota_ui_version();
  // The change log costs another request, so it is asked for only when there is an update to
  // describe.
  if (v.has_update)
    v.target_changelog = co_await resolve_target_changelog_fallback(std::nullopt, product, dto->version);
  co_return v;
}

asio::awaitable<std::expected<AppUpdateCheckView, std::string>> CloudClient::check_smart_app_update(
    std::string_view product, std::string_view platform_slot, std::string_view native_version,
    std::string_view effective_version, std::uint32_t ipc_abi, bool use_ota_manifest) const {
  // The check's state (the manifest with its artifacts) lives in the one frame of the call below.
  co_return co_await check_smart_app_update_unboxed(product, platform_slot, native_version, effective_version, ipc_abi,
                                                    use_ota_manifest);
}

// Turns the manifest's recommended action into the view. Offers are compared with
// `effective_version`, which is also shown as the current version and passed to the plain check on
// fallback; `native_version` only goes into the manifest address and the view.
asio::awaitable<std::expected<AppUpdateCheckView, std::string>> CloudClient::check_smart_app_update_unboxed(
    std::string_view product, std::string_view platform_slot, std::string_view native_version,
    std::string_view effective_version, std::uint32_t ipc_abi, bool use_ota_manifest) const {
  if (!use_ota_manifest) co_return co_await check_latest_release(product, platform_slot, effective_version);
  const std::string url =
      urls::ota_manifest(base_url_, product, platform_slot, native_version, effective_version, ipc_abi);
  auto reply = co_await send_resilient([&](const HttpClient&) { return cloud_request("GET", url); });
  std::optional<ClientOtaManifestResponse> manifest;
  // No reply, a bad status and a body that does not decode all leave `manifest` empty, so a single
  // test below covers every reason to fall back, and none of these errors reaches the caller.
  if (reply && reply->success()) {
    if (auto m = decode_body<ClientOtaManifestResponse>(*reply, "")) manifest = std::move(*m);
  }
  if (!manifest) co_return co_await check_latest_release(product, platform_slot, effective_version);
  // Refers into `manifest`, which lives in this coroutine's frame and so stays valid across the
  // awaits below.
  auto& m = *manifest;

  AppUpdateCheckView v;
  v.current_version = std::string(effective_version);
  v.product = std::string(product);
  v.platform_slot = std::string(platform_slot);
  v.native_version = std::string(native_version);
  v.active_ui_version = wevi_proto::policy::active_ota_ui_version();
  v.authority_pubkey_hex = m.authority_pubkey_hex;
  v.ota_full_installer = m.full_installer;
  // Fills the fields that the two artifact branches share. It sets the update flag without
  // comparing versions: in those branches the manifest's recommendation decides.
  const auto artifact_branch = [&](const SignedClientOtaArtifact& a) {
    v.latest_version = a.version;
    v.has_update = true;
    v.file_size_bytes = a.file_size_bytes;
    v.sha256 = a.sha256_hex;
    v.download_url = a.download_url;
  };
  // An action counts only together with its artifact. "ui_hot" without a UI bundle matches neither
  // this branch nor the next two and ends in the last one, as no update.
  if (m.recommended_action == "ui_hot" && m.ui_bundle) {
    const SignedClientOtaArtifact a = *m.ui_bundle;
    artifact_branch(a);
    v.update_mode = "ui_hot";
    // The name is made up here from the version: 1.8.2 gives "ui-bundle-1.8.2.tar.gz".
    v.file_name = "ui-bundle-" + a.version + ".tar.gz";
    // Fixed to false for a UI bundle, whatever the manifest says; the core and installer branches
    // take the manifest's flag.
    v.is_major_baseline_update = false;
    v.ota_ui_bundle = a;
    v.ota_core_patch = m.core_patch;
    v.target_changelog = co_await resolve_target_changelog_fallback(m.target_changelog, product, a.version);
  } else if (m.recommended_action == "core_silent" && m.core_patch) {
    const SignedClientOtaArtifact a = *m.core_patch;
    artifact_branch(a);
    v.update_mode = "core_silent";
    v.file_name = "wevi-remote-core-" + a.platform + "-" + a.version;
    v.is_major_baseline_update = m.is_major_baseline_update;
    // The bundle that is not being offered is passed along too, so a set `ota_ui_bundle` does not
    // mean that a UI update is the offer. `update_mode` tells which one is.
    v.ota_ui_bundle = m.ui_bundle;
    v.ota_core_patch = a;
    v.target_changelog = co_await resolve_target_changelog_fallback(m.target_changelog, product, a.version);
  } else if (m.recommended_action == "full_installer") {
    // A missing version falls back to the running one, which is not newer than itself, so the test
    // below then reports no update.
    const std::string offered = m.latest_full_version.value_or(std::string(effective_version));
    v.download_url = m.latest_full_url.value_or("");
    v.latest_version = offered;
    // A newer version without a download address is not offered, since there would be nothing to
    // fetch.
    v.has_update = !v.download_url.empty() && is_newer_semver(offered, effective_version);
    v.update_mode = v.has_update ? "full_installer" : "none";
    v.file_name = m.latest_full_file_name;
    v.file_size_bytes = m.latest_full_size_bytes;
    v.sha256 = m.latest_full_sha256.value_or("");
    v.is_major_baseline_update = m.is_major_baseline_update;
    // Only a real offer is worth a change-log request; otherwise the manifest's entry is passed on
    // as it came, present or not.
    if (v.has_update)
      v.target_changelog = co_await resolve_target_changelog_fallback(m.target_changelog, product, offered);
    else
      v.target_changelog = m.target_changelog;
  } else {
    // Reached for unknown actions as well as for none. A newer full version is shown but not
    // offered: with 2.0.0 running, a listed 2.1.0 gives latest 2.1.0 and still no update, while a
    // listed 1.9.0 gives 2.0.0. The address and size are filled in too, so readers must go by
    // `has_update`, not by a non-empty address.
    v.latest_version = m.latest_full_version && is_newer_semver(*m.latest_full_version, effective_version)
                           ? *m.latest_full_version
                           : std::string(effective_version);
    v.has_update = false;
    v.update_mode = "none";
    v.file_name = m.latest_full_file_name;
    v.file_size_bytes = m.latest_full_size_bytes;
    v.sha256 = m.latest_full_sha256.value_or("");
    v.download_url = m.latest_full_url.value_or("");
    v.is_major_baseline_update = false;
    v.target_changelog = m.target_changelog;
  }
  co_return v;
}

}  // namespace wevi_zivara::cloud
