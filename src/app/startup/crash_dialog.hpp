// Crash-dialog mode: after an unclean end the crash watchdog starts the
// program again with "--crash-dialog <report>"; such a process shows only the
// crash dialog (view "crash"), retried on the web view recovery schedule
// with a fallback storage, and ends when the dialog goes or every attempt
// failed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/ui_preferences.hpp"
#include "app/windows/app_handle.hpp"
#include "app/windows/main_window.hpp"

namespace wevi_zivara_app_lib::startup {

inline constexpr std::string_view kCrashDialogFallbackProfile = "webview2-crash-dialog-fallback";

struct CrashDialogLook {
  std::string lang;
  std::string theme;
  std::string title;
  std::string page;  // "index.html?view=crash&lang=..&theme=.."
  friend bool operator==(const CrashDialogLook&, const CrashDialogLook&) = default;
};

// The language (the preference, else the report's locale, else "en-US"), the
// theme ("light" by default), the title (Chinese for a "zh" language) and
// the page.
CrashDialogLook crash_dialog_look(const UiPreferencesView& prefs, const std::optional<std::string>& report_locale);

// Builds the dialog (in `data_directory` when given).
std::expected<void, std::string> build_crash_dialog(shell::App& app, const CrashDialogLook& look,
                                                    const std::optional<std::filesystem::path>& data_directory);

// The setup step's crash-dialog branch: the state is managed, a configured
// main window hidden, the dialog built; a failed build starts the fallback
// attempts, and after the fourth failure `exit` ends the process with 0.
void run_crash_dialog_setup(windows::AppHandle& handle, const CrashDialogLook& look, const windows::Scheduler& schedule,
                            std::function<void(int)> exit);

}  // namespace wevi_zivara_app_lib::startup
