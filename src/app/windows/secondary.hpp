// The secondary windows: the settings window (at most one), VM remote
// windows (one per host and target) and standalone remote windows (one per
// launch link), each a web view on "index.html" whose `view` parameter picks
// the view; and the tracking of remote windows in the state, their close,
// and the end of a host's connection when its last window closes.
//
// Everything here runs on the shell's main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/windows/app_handle.hpp"
#include "proto/url/launch_uri.hpp"

namespace wevi_zivara_app_lib::windows {

// Ends the label of every new settings, VM and standalone window; starts at 1.
extern std::atomic<std::uint64_t> NEXT_DESKTOP_WIN_SEQ;

inline constexpr std::string_view kSettingsWindowTitle = "设置与安全";

// Every character that is not an ASCII letter or digit becomes "-".
std::string label_safe(std::string_view text);

// The labels, addresses, titles and sizes of the table of remote windows.
std::string vm_window_label(std::string_view host_id, std::string_view target_id, std::uint64_t n);
std::string vm_window_page(std::string_view host_id, std::string_view target_id);
std::pair<int, int> vm_window_size(std::uint32_t width, std::uint32_t height);
std::string standalone_window_key(const wevi_proto::url::ZivaraAppLaunchUri& launch);
std::string standalone_window_label(const wevi_proto::url::ZivaraAppLaunchUri& launch, std::uint64_t n);
std::string standalone_window_page(const wevi_proto::url::ZivaraAppLaunchUri& launch);
std::string standalone_window_title(const wevi_proto::url::ZivaraAppLaunchUri& launch);
std::pair<int, int> standalone_window_size(const wevi_proto::url::ZivaraAppLaunchUri& launch);

std::expected<void, std::string> spawn_settings_window(AppHandle& handle, std::string_view title);
std::expected<void, std::string> spawn_vm_zivara_window(AppHandle& handle, std::string_view host_id,
                                                        std::string_view target_id, std::string_view title,
                                                        std::uint32_t width, std::uint32_t height);
std::expected<void, std::string> spawn_standalone_zivara_window(AppHandle& handle,
                                                                const wevi_proto::url::ZivaraAppLaunchUri& launch);

std::optional<ClosedZivaraWindow> untrack_zivara_vm_window(AppHandle& handle, std::string_view label);
// After a remote window closed: the host's connection ends unless another
// window shows it or the client is to be kept (then its stream only stops).
void on_standalone_zivara_window_closed(AppHandle& handle, std::string_view label);
// Closes every remote window of the host; its connection stays.
void close_zivara_windows_for_host(AppHandle& handle, std::string_view host_id);
// Hides the window, then closes it from the main loop's queue.
void safely_close_webview_window(shell::App& app, std::string_view label);

// The windows as the IPC commands reach them: work posted to the main thread, where the
// questions are answered and windows closed (`safely_close_webview_window`).
class ShellWindowControl final : public WindowControl {
 public:
  explicit ShellWindowControl(shell::App& app) : app_(app) {}
  void post(std::function<void()> work) override;
  void close_window(std::string_view label) override { safely_close_webview_window(app_, label); }
  bool window_exists(std::string_view label) override { return app_.has_window(label); }
  std::optional<bool> window_visible(std::string_view label) override { return app_.is_visible(label); }

 private:
  shell::App& app_;
};

}  // namespace wevi_zivara_app_lib::windows
