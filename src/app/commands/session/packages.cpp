#include "app/commands/session/packages.hpp"

#include "apk/inspect/inspect.hpp"
#include "proto/json/record.hpp"
#include "zivara/client/client.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara_app_lib {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(LocalPackagePreview, "LocalPackagePreview", Positional::No,
                      required("path", &LocalPackagePreview::path),
                      required("file_name", &LocalPackagePreview::file_name),
                      required("size_bytes", &LocalPackagePreview::size_bytes),
                      required("sha256", &LocalPackagePreview::sha256),
                      required("is_split_bundle", &LocalPackagePreview::is_split_bundle),
                      required("split_count", &LocalPackagePreview::split_count),
                      required("package_name", &LocalPackagePreview::package_name),
                      required("app_label", &LocalPackagePreview::app_label),
                      required("version_name", &LocalPackagePreview::version_name),
                      required("native_abis", &LocalPackagePreview::native_abis),
                      required("arm64_compatible", &LocalPackagePreview::arm64_compatible),
                      required("is_game", &LocalPackagePreview::is_game),
                      required("recommended_orientation", &LocalPackagePreview::recommended_orientation),
                      optional("icon_data_url", &LocalPackagePreview::icon_data_url))

}  // namespace wevi_zivara_app_lib

namespace wevi_zivara_app_lib::commands {

LocalPackagePreview package_preview(std::string path, const wevi_apk::InspectedPackage& p) {
  LocalPackagePreview v{std::move(path),
                        p.file_name,
                        p.size_bytes,
                        p.sha256,
                        p.is_split_bundle,
                        p.split_count,
                        p.package_name,
                        p.app_label,
                        p.version_name,
                        p.native_abis,
                        p.arm64_compatible,
                        p.is_game,
                        p.recommended_orientation,
                        std::nullopt};
  if (p.icon_bytes && p.icon_mime)
    v.icon_data_url = "data:" + *p.icon_mime + ";base64," + wevi_zivara::ws::base64_encode(*p.icon_bytes);
  return v;
}

CommandResult<LocalPackagePreview> inspect_local_package(std::string path, wevi_zivara::rt::BlockingPool& pool) {
  using Inspected = wevi_apk::ApkResult<wevi_apk::InspectedPackage>;
  auto job =
      wevi_zivara::rt::run_blocking_job(pool, [path]() -> Inspected { return wevi_apk::inspect_package_file(path); });
  auto inspected = co_await std::move(job);
  if (!inspected) co_return std::unexpected(std::move(inspected.error()));
  if (!*inspected) co_return std::unexpected(inspected->error().text());
  co_return package_preview(std::move(path), **inspected);
}

CommandResult<ZivaraInstallOutcome> install_local_package_to_zivara(const ZivaraAppState& state, std::string host_id,
                                                                    std::string target_id, std::string package_path,
                                                                    bool auto_launch) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  wevi_zivara::client::UploadArgs args;
  args.target_id = std::move(target_id);
  args.local_path = std::move(package_path);
  args.auto_launch = auto_launch;  // no transfer kind, no destination: the host installs it
  auto upload = (*client)->upload_chunked_internal(std::move(args));
  auto installed = co_await std::move(upload);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return ZivaraInstallOutcome{std::move(installed->package_name), std::move(installed->detail),
                                 installed->instant_dedup_hit};
}

}  // namespace wevi_zivara_app_lib::commands
