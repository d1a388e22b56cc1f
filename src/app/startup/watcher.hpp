// The background watcher: every 500 ms (between the end of one pass and the
// start of the next) it takes out controller sessions a host ended, brings
// the account view in line with the cloud profile, picks up a second
// instance's hand-off and shows the main window, and every fourth pass
// checks whether the cloud signed this device out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/connect/host_ui.hpp"
#include "app/desktop_tray/desktop.hpp"
#include "app/windows/app_handle.hpp"

namespace wevi_zivara_app_lib::startup {

inline constexpr std::chrono::milliseconds kWatcherPeriod{500};
inline constexpr std::string_view kCloudSignOutReason = "cloud_zivara_signout";

// The account and session bodies a pass calls; one left empty is skipped.
struct WatcherOps {
  // Takes out the sessions the host kicked or whose transport dropped.
  std::function<void(ZivaraAppState&, const commands::HostUiHooks&)> evict_kicked_zivara_hosts;
  // The account view (JSON) when the cloud profile changed it.
  std::function<std::optional<std::string>(ZivaraAppState&)> sync_account_from_cloud_handle;
  // The local sign-out after the cloud's; the check is skipped without it.
  std::function<void(ZivaraAppState&, std::string_view reason)> force_sign_out_state;
  // Whether a path may be handed on as a package file.
  std::function<bool(const std::string&)> package_file;

  static WatcherOps process();
};

class Watcher {
 public:
  Watcher(windows::AppHandle& handle, desktop_tray::Desktop& desktop, WatcherOps ops);

  // One pass, on the shell's main thread.
  void run_pass();
  std::uint32_t tick() const { return tick_; }

  // The loop on the runtime: each pass runs on the main thread.
  void start();

 private:
  void take_handoff(ZivaraAppState& state);
  void check_cloud_sign_out(ZivaraAppState& state);

  windows::AppHandle& handle_;
  desktop_tray::Desktop& desktop_;
  WatcherOps ops_;
  commands::HostUiHooks ui_;
  std::uint32_t tick_ = 0;
};

}  // namespace wevi_zivara_app_lib::startup
