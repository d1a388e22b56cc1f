// The main window ("main") and its recovery when a web view fails to start:
// one guarded build (`try_build_main_window_once`) that every caller goes
// through, and a task that retries it after 350, 800, 1500 and 3000 ms, the
// last two with a web view storage of their own (a fallback profile).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara_app_lib::shell {
class App;
}  // namespace wevi_zivara_app_lib::shell

namespace wevi_zivara_app_lib::windows {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kMainFallbackProfile = "webview2-elevated-fallback";

// True while one caller builds the main window.
extern std::atomic<bool> MAIN_WINDOW_BUILDING;

struct WebviewRecoveryAttempt {
  std::uint64_t delay_ms = 0;
  std::optional<std::filesystem::path> data_directory;
  friend bool operator==(const WebviewRecoveryAttempt&, const WebviewRecoveryAttempt&) = default;
};

// Four attempts: 350 and 800 ms with the default storage, 1500 and 3000 ms
// with `data_dir`/`fallback_name`.
std::vector<WebviewRecoveryAttempt> webview2_recovery_attempts(const std::filesystem::path& data_dir,
                                                               std::string_view fallback_name);

// Whether an error text holds one of the known passing start-up errors of a
// web view runtime (ASCII letters compared without case).
bool is_transient_webview2_init_error(std::string_view text);

// What the main window's build needs of the shell (on its main thread).
class MainWindowShell {
 public:
  virtual ~MainWindowShell() = default;
  virtual bool exists() = 0;
  // Show, unminimize, focus; failures ignored.
  virtual void bring_forward() = 0;
  // Builds the window from the configuration's entry (visible and focused
  // only when `show`), in `data_directory` when given.
  virtual std::expected<void, std::string> build(bool show,
                                                 const std::optional<std::filesystem::path>& data_directory) = 0;
  // After a shown build: show and focus.
  virtual void show_and_focus() = 0;
};

// The shell's own main window.
class ShellMainWindow final : public MainWindowShell {
 public:
  explicit ShellMainWindow(shell::App& app) : app_(app) {}
  bool exists() override;
  void bring_forward() override;
  std::expected<void, std::string> build(bool show,
                                         const std::optional<std::filesystem::path>& data_directory) override;
  void show_and_focus() override;

 private:
  shell::App& app_;
};

// The window when it exists (brought forward when `show`), else built; the
// error "main window build already in progress" while another build runs.
std::expected<void, std::string> try_build_main_window_once(MainWindowShell& shell, bool show,
                                                            const std::optional<std::filesystem::path>& data_directory);

// Runs `work` on the shell's main thread after `delay`.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;
// One diagnostic line under "webview2.init"; by default the process log.
using RecoveryLog = std::function<void(bool warn, const std::string& line)>;

struct MainWindowRecovery {
  MainWindowShell& shell;
  Scheduler schedule;
  RecoveryLog log;  // empty: the process log
};

// The recovery task: ends at once when the window exists; one immediate
// attempt unless `skip_first_attempt`; then the four attempts of the
// schedule, each logged, until one builds the window or finds it. `done`
// (optional) runs when the task ends, with whether a main window exists.
void ensure_main_window_async(const MainWindowRecovery& recovery, const std::filesystem::path& data_dir, bool show,
                              bool skip_first_attempt, std::function<void(bool)> done = {});

}  // namespace wevi_zivara_app_lib::windows
