/*
 * Turns update steps into JSON events for the UI. A download calls the function made by
 * downloading_progress, which passes its numbers to emit_app_update_progress; that one works out
 * the percentage, builds the record and hands the text to the application's emit.
 */
#include "app/ota_updater/progress.hpp"

#include <algorithm>
#include <limits>

#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::ota_updater {

using namespace wevi_proto::json;

using E = AppUpdateProgressEvent;
WEVI_JSON_RECORD_IMPL(AppUpdateProgressEvent, "AppUpdateProgressEvent", Positional::No, required("stage", &E::stage),
                      required("version", &E::version), required("downloaded_bytes", &E::downloaded_bytes),
                      required("total_bytes", &E::total_bytes), required("percent", &E::percent),
                      required("speed_bps", &E::speed_bps), required("detail", &E::detail))

std::uint8_t update_progress_percent(std::string_view stage, std::uint64_t downloaded, std::uint64_t total) {
  if (stage == kStageDone || stage == kStageApplying || stage == kStageVerifying) return 100;
  // An unknown size shows as 0 rather than dividing by zero.
  if (total == 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 150 of 400 bytes gives 15000 / 400 = 37, rounded down. The test comes before the
  // multiplication, which could otherwise wrap to a small number.
  const std::uint64_t product = downloaded > kMax / 100 ? kMax : downloaded * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(product / total, 100));
}

void emit_app_update_progress(const OtaAppHandle* app, std::string_view stage, std::string_view version,
                              std::uint64_t downloaded_bytes, std::uint64_t total_bytes, std::uint64_t speed_bps,
                              std::string_view detail) {
  if (!app || !app->emit) return;
  // Filled by position, so the order must follow the struct: the byte counts and speed share a
  // type and a swap would still compile.
  AppUpdateProgressEvent event{std::string(stage),
                               std::string(version),
                               downloaded_bytes,
                               total_bytes,
                               update_progress_percent(stage, downloaded_bytes, total_bytes),
                               speed_bps,
                               std::string(detail)};
  try {
    app->emit(kUpdateProgressEvent, write_text(event));
  } catch (...) {
    // A failed emission is dropped: progress never fails an update.
  }
}

OtaProgressFn downloading_progress(std::shared_ptr<const OtaAppHandle> app, std::string version,
                                   std::string_view detail) {
  // The callback owns the handle share and both texts, so it may outlive the caller's `detail`
  // view. It only reads them, which allows overlapping calls.
  return [app = std::move(app), version = std::move(version), detail = std::string(detail)](
             std::uint64_t downloaded, std::uint64_t total, std::uint64_t speed) {
    emit_app_update_progress(app.get(), kStageDownloading, version, downloaded, total, speed, detail);
  };
}

}  // namespace wevi_zivara_app_lib::ota_updater
