// The crash dialog's and the main UI's crash and diagnostic commands: the
// pending report of an earlier run read, sent anonymously or dismissed, a
// fatal error of the UI recorded as a crash.
//
// Sending or dismissing deletes only the report file named on the command
// line ("--crash-dialog") or a pending report in the data directory's crash
// guard folder; a report naming any other file as its own leaves it alone.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/commands/settings/settings_env.hpp"
#include "app/state/app_state.hpp"
#include "proto/crash/records.hpp"
#include "proto/crash/upload.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kCrashReportNotFound = "ERR_CRASH_REPORT_NOT_FOUND";
inline constexpr std::string_view kCrashDetectedEvent = "wevi-crash-detected";

std::optional<wevi_proto::crash::LocalCrashPendingReport> get_pending_crash_report(const ZivaraAppState& state,
                                                                                   const SettingsEnv& env);

// The upload body: the report's parts, only the consented ones kept.
wevi_proto::crash::AnonymousCrashReportRequest crash_upload_request(
    const wevi_proto::crash::LocalCrashPendingReport& report, std::vector<std::string> consented,
    std::optional<std::string> user_note);

// Sends the pending report whose id is `report_id` (any report of an explicit
// file); removed once the intake accepted it, then the relaunch and, in the
// crash-dialog mode, the exit. `kCrashReportNotFound`, or the upload's error
// text (the report stays).
asio::awaitable<std::expected<wevi_proto::crash::AnonymousCrashReportResponse, std::string>>
submit_anonymous_crash_report_inner(std::shared_ptr<ZivaraAppState> state, std::string report_id,
                                    std::vector<std::string> consented, std::optional<std::string> user_note,
                                    bool relaunch_after, SettingsEnv env);

// Removes the pending report (never fails), then the relaunch and the exit as above.
void dismiss_pending_crash_report(const ZivaraAppState& state, std::string_view report_id, bool relaunch_after,
                                  const SettingsEnv& env);

// An ERROR line "webview.fatal", then a pending report of the UI's failure
// and the event "wevi-crash-detected" with it; none when it was not written.
std::optional<wevi_proto::crash::LocalCrashPendingReport> record_frontend_fatal_error(
    const ZivaraAppState& state, std::string_view error_summary, std::optional<std::string_view> backtrace,
    const SettingsEnv& env);

// Starts this executable again without arguments, its standard streams on
// /dev/null, not awaited; every failure silent.
void relaunch_clean_main_executable();

}  // namespace wevi_zivara_app_lib::commands
