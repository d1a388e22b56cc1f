// Update progress towards the UI: the record `AppUpdateProgressEvent`, sent as
// the UI event "app-update-progress", and `emit_app_update_progress`, the one
// function through which every update step reports. Any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"

namespace wevi_zivara_app_lib::ota_updater {

inline constexpr std::string_view kUpdateProgressEvent = "app-update-progress";

// Stage words.
inline constexpr std::string_view kStageDownloading = "downloading";
inline constexpr std::string_view kStageVerifying = "verifying";
inline constexpr std::string_view kStageApplying = "applying";
inline constexpr std::string_view kStageDone = "done";
inline constexpr std::string_view kStageError = "error";

// Details of the stages, per artifact kind.
inline constexpr std::string_view kDetailDownloadingInstaller = "正在高速下载完整更新安装包...";
inline constexpr std::string_view kDetailDownloadingCorePatch = "正在高速下载核心更新包...";
inline constexpr std::string_view kDetailDownloadingUiBundle = "正在高速下载热更新资源包...";
inline constexpr std::string_view kDetailVerified = "已完成 SHA-256 与 Ed25519 签名校验";
inline constexpr std::string_view kDetailApplyingInstaller = "已完成校验，正在启动系统安装程序...";
inline constexpr std::string_view kDetailApplyingCorePatch = "正在解压并应用新版核心程序...";
inline constexpr std::string_view kDetailApplyingUiBundle = "正在流式解压并切换新版界面...";
inline constexpr std::string_view kDetailDoneUiBundle = "热更新完成";
inline constexpr std::string_view kDetailDoneCorePatch = "更新完成，正在自动重启...";

// JSON: "stage", "version", "downloaded_bytes", "total_bytes", "percent",
// "speed_bps", "detail", in that order.
struct AppUpdateProgressEvent {
  std::string stage;
  std::string version;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // 0: not announced
  std::uint8_t percent = 0;       // 0..100
  std::uint64_t speed_bps = 0;    // average since the transfer began; 0 outside the download
  std::string detail;
  friend bool operator==(const AppUpdateProgressEvent&, const AppUpdateProgressEvent&) = default;
};
WEVI_JSON_RECORD(AppUpdateProgressEvent);

// What the update flows need of the running application. The graphical
// application fills it over the shell (its event emission, its exit request
// and the tray's `ALLOW_APP_EXIT`); the update fixture prints. Every member
// may be called from any thread; an empty one is skipped.
struct OtaAppHandle {
  // The event with its JSON payload to every window and listener.
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  // Lets exit requests through (sets `ALLOW_APP_EXIT`).
  std::function<void()> allow_exit;
  // Asks the application to exit with this code.
  std::function<void(int code)> request_exit;
};

// 100 for the stages "done", "applying" and "verifying" (exact words);
// otherwise downloaded * 100 / total (the product saturating), at most 100,
// and 0 when total is 0.
std::uint8_t update_progress_percent(std::string_view stage, std::uint64_t downloaded, std::uint64_t total);

// Sends "app-update-progress" with the event; without a handle (or without
// its `emit`) nothing happens. Never fails towards the caller.
void emit_app_update_progress(const OtaAppHandle* app, std::string_view stage, std::string_view version,
                              std::uint64_t downloaded_bytes, std::uint64_t total_bytes, std::uint64_t speed_bps,
                              std::string_view detail);

// The progress callback of a download: called with (downloaded, total,
// speed in bytes per second), from any thread, possibly overlapping.
using OtaProgressFn = std::function<void(std::uint64_t downloaded, std::uint64_t total, std::uint64_t speed_bps)>;
using SharedOtaProgress = std::shared_ptr<const OtaProgressFn>;

// A download's callback that reports the stage "downloading" with `detail`
// (one of the kDetailDownloading* texts) for `version`. The handle is shared
// by the callback; none: the callback reports nothing.
OtaProgressFn downloading_progress(std::shared_ptr<const OtaAppHandle> app, std::string version,
                                   std::string_view detail);

}  // namespace wevi_zivara_app_lib::ota_updater
