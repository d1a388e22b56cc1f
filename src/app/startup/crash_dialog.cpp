/*
 * Works out the crash dialog's language, theme, title and page, opens it as a window and, if that
 * fails, tries again later with the data directories of a recovery list. run_crash_dialog_setup
 * makes the first attempt at once. After a failure a shared Fallback carries what the delayed
 * attempts need, and fallback_attempt goes through them one at a time. When the list is used up
 * the process is ended through the exit callback, so it does not linger without a window.
 */
#include "app/startup/crash_dialog.hpp"

#include <memory>

#include "app/context/shell_config.hpp"
#include "app/startup/events.hpp"

namespace wevi_zivara_app_lib::startup {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Held by shared pointer in the scheduled callbacks, so it lives on after run_crash_dialog_setup
// has returned. The app is not owned and must outlast the last attempt.
struct Fallback {
  shell::App* app;
  CrashDialogLook look;
  std::vector<windows::WebviewRecoveryAttempt> attempts;
  windows::Scheduler schedule;
  std::function<void(int)> exit;
};

void fallback_attempt(const std::shared_ptr<Fallback>& f, std::size_t n) {
  if (n >= f->attempts.size()) return f->exit(0);
  f->schedule(std::chrono::milliseconds(f->attempts[n].delay_ms), [f, n] {
    // A dialog that came up during the delay ends the chain here: no second build and no exit.
    if (f->app->has_window(kCrashDialogLabel)) return;
    if (build_crash_dialog(*f->app, f->look, f->attempts[n].data_directory)) return;
    fallback_attempt(f, n + 1);
  });
}

}  // namespace

CrashDialogLook crash_dialog_look(const UiPreferencesView& prefs, const std::optional<std::string>& report_locale) {
  CrashDialogLook look;
  const std::optional<std::string> chosen = prefs.language ? prefs.language : report_locale;
  // A preference that is set but refused by sanitize_pref_token gives "en-US"; the report's locale
  // counts only when there is no preference at all.
  const auto lang = chosen ? sanitize_pref_token(*chosen) : std::nullopt;
  look.lang = lang.value_or("en-US");
  const auto theme = prefs.theme ? sanitize_pref_token(*prefs.theme) : std::nullopt;
  look.theme = theme.value_or("light");
  const std::string lower = ascii_lower(look.lang);
  // Only the first two letters count, in lower case, so "ZH-tw" is treated like "zh-CN".
  look.title = lower.size() >= 2 && lower.starts_with("zh") ? "Wevi 远程 · 崩溃诊断与匿名上报"
                                                            : "Wevi Zivara · Crash Guard & Anonymous Report";
  look.page = "index.html?view=crash&lang=" + look.lang + "&theme=" + look.theme;
  return look;
}

std::expected<void, std::string> build_crash_dialog(shell::App& app, const CrashDialogLook& look,
                                                    const std::optional<std::filesystem::path>& data_directory) {
  context::WindowEntry entry;
  entry.label = kCrashDialogLabel;
  entry.page = look.page;
  entry.title = look.title;
  entry.width = 560;
  entry.height = 620;
  entry.min_width = 480;
  entry.min_height = 520;
  entry.always_on_top = true;
  entry.center = true;
  auto built =
      app.open_window(shell::WindowRequest{entry, std::string(kCrashDialogLabel), std::nullopt}, data_directory);
  if (built) (void)app.focus(kCrashDialogLabel);
  return built;
}

void run_crash_dialog_setup(windows::AppHandle& handle, const CrashDialogLook& look, const windows::Scheduler& schedule,
                            std::function<void(int)> exit) {
  shell::App& app = handle.app();
  if (app.has_window(windows::kMainLabel)) (void)app.hide(windows::kMainLabel);
  if (build_crash_dialog(app, look, std::nullopt)) return;
  const ZivaraAppState* state = handle.state();
  const std::filesystem::path data_dir = state ? state->data_dir : std::filesystem::path();
  auto f = std::make_shared<Fallback>(
      Fallback{&app, look, windows::webview2_recovery_attempts(data_dir, kCrashDialogFallbackProfile), schedule,
               std::move(exit)});
  fallback_attempt(f, 0);
}

}  // namespace wevi_zivara_app_lib::startup
