// The application's presence on the desktop: the tray icon and its menu, the
// host-guard banner, and `show_main_window`. Every change of hosting state reaches
// both through `refresh_desktop_tray_and_guard`, which any thread may call; the
// rest runs on the shell's main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent_host/hooks.hpp"
#include "app/desktop_tray/tray_model.hpp"
#include "app/mcp_gui/gui_host.hpp"
#include "app/shell/shell.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::desktop_tray {

// Exit requests are honoured; only ever set. Inline: the process entry sets
// it for crash-dialog mode before the program loads its window library, and
// the library then uses the program's one copy (the program exports it).
inline std::atomic<bool> ALLOW_APP_EXIT{false};
// The hash of the snapshot the current menu shows; 0: unknown, the next refresh rebuilds.
extern std::atomic<std::uint64_t> LAST_TRAY_MENU_HASH;
// Whether the tray icon exists: without it a closed main window cannot wait in the
// tray, so close-to-tray counts as off.
extern std::atomic<bool> TRAY_AVAILABLE;

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSettingsTitle = "设置与安全";
// Told to the windows when closing the main window would end hosting: the
// window asks its person, who answers with `answer_main_window_close`.
inline constexpr std::string_view kMainCloseAskedEvent = "main-window-close-asked";

// What the tray starts that other parts of the application build.
struct DesktopServices {
  // Opens a settings window with this title.
  std::function<void(std::string_view title)> open_settings_window;
  // Builds the main window (shown) when there is none, then calls `done` on the main thread.
  std::function<void(const std::filesystem::path& data_dir, std::function<void()> done)> create_main_window;
  // Marks a clean process exit for the crash guard.
  std::function<void(const std::filesystem::path& data_dir)> mark_clean_exit;
  // Ends the process's main loop with this code; by default the shell's quit.
  std::function<void(int code)> exit;
  // Signs the local account out with this reason (a phone asked this host to);
  // false when there is nothing to sign out of.
  std::function<bool(std::string_view reason)> force_sign_out;
};

// The shell and, once the setup step manages it, the application state. Lives as
// long as the shell.
class Desktop {
 public:
  Desktop(shell::App& app, DesktopServices services);
  shell::App& app() { return app_; }
  const DesktopServices& services() const { return services_; }
  // On the main thread; the state is never taken away again.
  void manage_state(std::shared_ptr<ZivaraAppState> state) { state_ = std::move(state); }
  ZivaraAppState* state() const { return state_.get(); }

 private:
  shell::App& app_;
  DesktopServices services_;
  std::shared_ptr<ZivaraAppState> state_;
};

// The snapshot from the state's backend (or the values of no state), the autostart
// entry read afresh.
TrayStateSnapshot take_tray_snapshot(Desktop& desktop);
// The menu's items and the tooltip.
std::pair<std::vector<TrayMenuItem>, std::string> build_tray_menu(Desktop& desktop);
// Creates the tray icon "wevi-main-tray"; without the indicator library or a
// status-notifier watcher there is none, with one WARN line.
void setup_desktop_tray(Desktop& desktop);
// From any thread: posts the refresh of the tray, the UI and the banner.
void refresh_desktop_tray_and_guard(Desktop& desktop);
// Shows, unminimizes and focuses the main window (building it first when there is
// none), then tells the UI to open `section`.
void show_main_window(Desktop& desktop, std::optional<std::string> section);
// Hides the main window (its stream let go); starting the program again shows it.
void hide_main_window(Desktop& desktop);
// Ends the program in order (the clean-exit mark first).
void quit_app(Desktop& desktop);
// Ends every hosted session, forgets remembered hosting (the next start does not
// host), then quits.
void stop_hosting_and_quit(Desktop& desktop);
// The tray menu's items by identifier; unknown ones do nothing.
void handle_tray_menu_event(Desktop& desktop, std::string_view item_id);

// The banner step: shows, sizes and anchors the host-guard banner while a
// controller is connected or an approval waits, hides it otherwise.
void run_guard_banner_step(Desktop& desktop, std::size_t active_count, bool approval_pending);
// The banner's window title, in Chinese or English (`ui_speaks_chinese`).
std::string_view guard_banner_title(bool chinese);
// The user's collapse of the banner (ignored while an approval waits).
void set_guard_window_collapsed(Desktop& desktop, bool collapsed);

// The backend's hooks over this desktop: refreshes, UI events, the autostart entry.
std::shared_ptr<AgentHostHooks> make_agent_host_hooks(Desktop& desktop);
// The trusted interface of the application's MCP host: events and the main window,
// from any thread (the work goes to the main thread).
mcp::TrustedUi trusted_ui(Desktop& desktop);

}  // namespace wevi_zivara_app_lib::desktop_tray
