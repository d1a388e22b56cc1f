/*
 * Runs one silent check for a hot UI bundle as a detached coroutine: wait, ask the cloud client,
 * and stage the bundle if one is offered. The spawning function only copies its arguments and
 * starts the coroutine, so callers learn nothing of the outcome.
 */
#include "app/ota_updater/ui_prefetch.hpp"

#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/ota_updater/hot_ui_store.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::ota_updater {

asio::awaitable<void> run_background_ui_ota_prefetch(std::string base_url, std::filesystem::path data_dir,
                                                     std::string platform, UiPrefetchOptions options) {
  // A delay of zero or less skips the timer altogether.
  if (options.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options.delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const std::string native = wevi_proto::policy::native_build_version();
  const std::string shown = wevi_proto::policy::app_display_version();
  const auto client = wevi_zivara::cloud::CloudClient::create(base_url);
  auto check = client.check_smart_app_update("wevi-remote", platform, native, shown, kIpcAbi, true);
  auto answer = co_await std::move(check);
  // The mode and the bundle are both required, and the dereference of the bundle below relies on
  // this test.
  if (!answer || answer->update_mode != "ui_hot" || !answer->ota_ui_bundle) co_return;
  auto stage = download_and_stage_ui_bundle(std::move(data_dir), base_url, answer->authority_pubkey_hex, nullptr,
                                            std::move(*answer->ota_ui_bundle), std::move(options.staging));
  (void)co_await std::move(stage);
}

void spawn_background_ui_ota_prefetch(std::string_view base_url, const std::filesystem::path& data_dir,
                                      std::string_view platform, UiPrefetchOptions options) {
  // Views and references become owned values here, since the task outlives this call and the
  // caller's buffers.
  wevi_zivara::spawn_detached(
      "wevi-ui-prefetch",
      run_background_ui_ota_prefetch(std::string(base_url), data_dir, std::string(platform), std::move(options)));
}

}  // namespace wevi_zivara_app_lib::ota_updater
