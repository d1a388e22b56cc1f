// The background UI prefetch: shortly after the graphical application starts,
// one silent question to the cloud's update manifest; when it recommends a hot
// UI bundle ("ui_hot" with a `ui_bundle` artifact), the bundle is staged
// without an application handle (no progress events), so the next load of the
// web UI boots it. Any other answer, and every failure, ends the task with no
// change. Once per process: no retry, no periodic check.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/ota_updater/ui_staging.hpp"

namespace wevi_zivara_app_lib::ota_updater {

struct UiPrefetchOptions {
  // The wait before the check (the program's 5 s; tests 0).
  std::chrono::milliseconds delay{5000};
  UiStagingOptions staging;
};

// The task itself: wait, check (product "wevi-remote", the native and the
// shown version, IPC revision 5), stage an offered bundle. Its result is
// dropped; what staging leaves on failure is as ui_staging.hpp says.
asio::awaitable<void> run_background_ui_ota_prefetch(std::string base_url, std::filesystem::path data_dir,
                                                     std::string platform, UiPrefetchOptions options = {});

// Starts the task with rt::spawn_detached as "wevi-ui-prefetch": a task of the
// calling thread's runtime (the shell's, in the setup step).
void spawn_background_ui_ota_prefetch(std::string_view base_url, const std::filesystem::path& data_dir,
                                      std::string_view platform, UiPrefetchOptions options = {});

}  // namespace wevi_zivara_app_lib::ota_updater
