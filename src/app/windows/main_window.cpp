#include "app/windows/main_window.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "app/context/shell_config.hpp"
#include "app/shell/shell.hpp"
#include "proto/diag/diag.hpp"

namespace wevi_zivara_app_lib::windows {

std::atomic<bool> MAIN_WINDOW_BUILDING{false};

namespace {

constexpr std::array<std::string_view, 10> kTransientErrors = {
    "0x80070490", "找不到元素", "element not found", "0x800700aa", "0x80070020",
    "0x80080005", "0x800705b4", "0x80004004",        "0x8007139f", "webview2 error"};

// The claim on the build, released on every path.
class BuildClaim {
 public:
  BuildClaim() {
    bool expected = false;
    held_ = MAIN_WINDOW_BUILDING.compare_exchange_strong(expected, true);
  }
  ~BuildClaim() {
    if (held_) MAIN_WINDOW_BUILDING = false;
  }
  BuildClaim(const BuildClaim&) = delete;
  BuildClaim& operator=(const BuildClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

void write_log(const RecoveryLog& log, bool warn, const std::string& line) {
  if (log) return log(warn, line);
  wevi_proto::diag::record_diag(warn ? wevi_proto::diag::DiagLevel::Warn : wevi_proto::diag::DiagLevel::Info,
                                "webview2.init", line);
}

struct RecoveryRun {
  MainWindowRecovery recovery;
  bool show = false;
  std::vector<WebviewRecoveryAttempt> attempts;
  std::function<void(bool)> done;
};

void finish(const std::shared_ptr<RecoveryRun>& run, bool has_window) {
  if (run->done) run->done(has_window);
}

void attempt(const std::shared_ptr<RecoveryRun>& run, std::size_t n) {
  if (n >= run->attempts.size()) return finish(run, run->recovery.shell.exists());
  const WebviewRecoveryAttempt& a = run->attempts[n];
  run->recovery.schedule(std::chrono::milliseconds(a.delay_ms), [run, n] {
    MainWindowShell& shell = run->recovery.shell;
    if (shell.exists()) {
      if (run->show) shell.bring_forward();
      return finish(run, true);
    }
    const WebviewRecoveryAttempt& a = run->attempts[n];
    const bool fallback = a.data_directory.has_value();
    const auto built = try_build_main_window_once(shell, run->show, a.data_directory);
    if (built) {
      write_log(run->recovery.log, false,
                fmt::format("main window recovered on retry #{} (fallback_profile={})", n + 1, fallback));
      return finish(run, true);
    }
    write_log(run->recovery.log, true,
              fmt::format("main window retry #{} failed (transient={}, fallback_profile={}): {}", n + 1,
                          is_transient_webview2_init_error(built.error()), fallback, built.error()));
    attempt(run, n + 1);
  });
}

}  // namespace

std::vector<WebviewRecoveryAttempt> webview2_recovery_attempts(const std::filesystem::path& data_dir,
                                                               std::string_view fallback_name) {
  const auto fallback = data_dir / fallback_name;
  return {{350, std::nullopt}, {800, std::nullopt}, {1500, fallback}, {3000, fallback}};
}

bool is_transient_webview2_init_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto entry : kTransientErrors)
    if (lower.find(entry) != std::string::npos) return true;
  return false;
}

bool ShellMainWindow::exists() { return app_.has_window(kMainLabel); }

void ShellMainWindow::bring_forward() {
  (void)app_.show(kMainLabel);
  (void)app_.unminimize(kMainLabel);
  (void)app_.focus(kMainLabel);
}

std::expected<void, std::string> ShellMainWindow::build(bool show,
                                                        const std::optional<std::filesystem::path>& data_directory) {
  // The configuration's entry is the one of the label "main".
  context::WindowEntry entry = context::kMainWindow;
  entry.visible = show;
  entry.focus = show;
  return app_.open_window(shell::WindowRequest{entry, std::string(kMainLabel), std::nullopt}, data_directory);
}

void ShellMainWindow::show_and_focus() {
  (void)app_.show(kMainLabel);
  (void)app_.focus(kMainLabel);
}

std::expected<void, std::string> try_build_main_window_once(
    MainWindowShell& shell, bool show, const std::optional<std::filesystem::path>& data_directory) {
  if (shell.exists()) {
    if (show) shell.bring_forward();
    return {};
  }
  const BuildClaim claim;
  if (!claim.held()) return std::unexpected(std::string("main window build already in progress"));
  if (shell.exists()) {
    if (show) shell.bring_forward();
    return {};
  }
  if (auto built = shell.build(show, data_directory); !built) return std::unexpected(built.error());
  if (show) shell.show_and_focus();
  return {};
}

void ensure_main_window_async(const MainWindowRecovery& recovery, const std::filesystem::path& data_dir, bool show,
                              bool skip_first_attempt, std::function<void(bool)> done) {
  auto run = std::make_shared<RecoveryRun>(
      RecoveryRun{recovery, show, webview2_recovery_attempts(data_dir, kMainFallbackProfile), std::move(done)});
  if (recovery.shell.exists()) {
    if (show) recovery.shell.bring_forward();
    return finish(run, true);
  }
  if (!skip_first_attempt && try_build_main_window_once(recovery.shell, show, std::nullopt)) return finish(run, true);
  attempt(run, 0);
}

}  // namespace wevi_zivara_app_lib::windows
