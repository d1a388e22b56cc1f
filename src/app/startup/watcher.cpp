#include "app/startup/watcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/commands/connect/connected_hosts.hpp"
#include "app/startup/entry.hpp"
#include "app/startup/handoff/handoff.hpp"
#include "app/startup/host_ui.hpp"
#include "app/windows/secondary.hpp"
#include "proto/json/record.hpp"
#include "proto/json/writer.hpp"
#include "zivara/rt/oneshot.hpp"

namespace wevi_zivara_app_lib::startup {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  wevi_proto::json::Writer(out).string(text);
  return out;
}

asio::awaitable<void> watcher_loop(Watcher* watcher, shell::App* app) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(kWatcherPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    // The pass itself runs where the shell's windows live; the next sleep
    // starts when it is over.
    auto [tx, rx] = wevi_zivara::rt::make_oneshot<bool>(ex);
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    app->post([watcher, sender] {
      watcher->run_pass();
      (void)sender->send(true);
    });
    (void)co_await rx.receive();
  }
}

}  // namespace

WatcherOps WatcherOps::process() {
  WatcherOps ops;
  ops.evict_kicked_zivara_hosts = commands::evict_kicked_zivara_hosts;
  ops.package_file = is_package_file;
  return ops;
}

Watcher::Watcher(windows::AppHandle& handle, desktop_tray::Desktop& desktop, WatcherOps ops)
    : handle_(handle), desktop_(desktop), ops_(std::move(ops)), ui_(host_ui_hooks(handle, desktop)) {}

void Watcher::start() { asio::co_spawn(handle_.runtime(), watcher_loop(this, &handle_.app()), asio::detached); }

void Watcher::run_pass() {
  ++tick_;
  ZivaraAppState* state = handle_.state();
  if (!state) return;
  if (ops_.evict_kicked_zivara_hosts) ops_.evict_kicked_zivara_hosts(*state, ui_);
  if (ops_.sync_account_from_cloud_handle)
    if (const auto view = ops_.sync_account_from_cloud_handle(*state))
      handle_.app().emit("account-profile-updated", *view);
  take_handoff(*state);
  if (tick_ % 4 == 0) check_cloud_sign_out(*state);
}

void Watcher::take_handoff(ZivaraAppState& state) {
  const auto handoff = take_wake_handoff(state.data_dir, ops_.package_file ? ops_.package_file : is_package_file);
  if (!handoff) return;
  shell::App& app = handle_.app();
  if (handoff->args) {
    const WakeArgs& args = *handoff->args;
    if (args.launch && args.launch->standalone) {
      (void)windows::spawn_standalone_zivara_window(handle_, *args.launch);
    } else if (args.launch) {
      (void)state.pending_launch.with([&](auto& slot) { slot = *args.launch; });
      app.emit("zivara-launch-uri", wevi_proto::json::write_text(*args.launch));
    }
    for (const std::string& path : args.packages) {
      (void)state.pending_package_paths.with([&](auto& list) { list.push_back(path); });
      app.emit("zivara-package-opened", json_string(path));
    }
  }
  desktop_tray::show_main_window(desktop_, std::nullopt);
}

void Watcher::check_cloud_sign_out(ZivaraAppState& state) {
  if (!ops_.force_sign_out_state) return;
  const auto pending = state.cloud_mesh.with(
      [](auto& handle) { return handle && handle->account_revoked && handle->account_revoked->load(); });
  if (!pending || !*pending) return;
  ops_.force_sign_out_state(state, kCloudSignOutReason);
  handle_.app().emit("account-remotely-signed-out", R"({"by":"cloud"})");
}

}  // namespace wevi_zivara_app_lib::startup
