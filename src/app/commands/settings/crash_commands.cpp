#include "app/commands/settings/crash_commands.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "proto/crash/hooks.hpp"
#include "proto/crash/pending.hpp"
#include "proto/crash/spawn.hpp"
#include "proto/diag/diag.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

namespace crash = wevi_proto::crash;

std::optional<std::filesystem::path> explicit_file_of(const SettingsEnv& env) {
  return env.explicit_crash_file ? env.explicit_crash_file() : std::nullopt;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

// The report's own file when it is the explicit one or in the crash guard
// folder (which `remove_pending_crash_report` checks), else the explicit file.
void remove_report(const ZivaraAppState& state, std::string_view report_id,
                   const std::optional<crash::LocalCrashPendingReport>& report, const SettingsEnv& env) {
  const auto explicit_file = explicit_file_of(env);
  std::optional<std::string> own = report ? report->pending_file_path : std::nullopt;
  if (explicit_file && (!own || same_file(*own, *explicit_file))) {
    std::error_code ec;
    std::filesystem::remove(*explicit_file, ec);
    own.reset();
  }
  crash::remove_pending_crash_report(report_id, state.data_dir,
                                     own ? std::optional<std::string_view>(*own) : std::nullopt);
}

void after_report_handled(bool relaunch_after, const SettingsEnv& env) {
  if (relaunch_after && env.relaunch) env.relaunch();
  if (env.crash_dialog_only && env.crash_dialog_only() && env.exit_app) env.exit_app(0);
}

}  // namespace

std::optional<crash::LocalCrashPendingReport> get_pending_crash_report(const ZivaraAppState& state,
                                                                       const SettingsEnv& env) {
  return crash::load_pending_crash_report(explicit_file_of(env), state.data_dir);
}

crash::AnonymousCrashReportRequest crash_upload_request(const crash::LocalCrashPendingReport& report,
                                                        std::vector<std::string> consented,
                                                        std::optional<std::string> user_note) {
  crash::AnonymousCrashReportRequest r;
  r.product = report.product;
  r.app_version = report.app_version;
  r.crash_kind = report.crash_kind;
  r.signal_or_code = report.signal_or_code;
  r.error_summary = report.error_summary;
  r.location = report.location;
  r.backtrace = report.backtrace_scrubbed;
  r.uptime_secs = report.uptime_secs;
  r.occurred_at_ms = report.occurred_at_ms;
  r.consented_fields = std::move(consented);
  r.environment = report.env_preview;
  r.breadcrumbs = report.breadcrumbs_scrubbed;
  r.user_note = std::move(user_note);
  return std::move(r).into_sanitized();
}

asio::awaitable<std::expected<crash::AnonymousCrashReportResponse, std::string>> submit_anonymous_crash_report_inner(
    std::shared_ptr<ZivaraAppState> state, std::string report_id, std::vector<std::string> consented,
    std::optional<std::string> user_note, bool relaunch_after, SettingsEnv env) {
  const auto report = get_pending_crash_report(*state, env);
  if (!report || (report->report_id != report_id && !explicit_file_of(env)))
    co_return std::unexpected(std::string(kCrashReportNotFound));
  const auto body = crash_upload_request(*report, std::move(consented), std::move(user_note));
  const auto cloud = wevi_zivara::cloud::CloudClient::create(
      env.crash_intake_base.empty() ? std::string(wevi_zivara::cloud::BUILTIN_PUBLIC_API_BASE) : env.crash_intake_base);
  auto upload = cloud.submit_anonymous_crash_report(body);
  auto answer = co_await std::move(upload);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  remove_report(*state, report->report_id, report, env);
  after_report_handled(relaunch_after, env);
  co_return std::move(*answer);
}

void dismiss_pending_crash_report(const ZivaraAppState& state, std::string_view report_id, bool relaunch_after,
                                  const SettingsEnv& env) {
  const auto report = get_pending_crash_report(state, env);
  remove_report(state, report_id, report, env);
  after_report_handled(relaunch_after, env);
}

std::optional<crash::LocalCrashPendingReport> record_frontend_fatal_error(const ZivaraAppState& state,
                                                                          std::string_view error_summary,
                                                                          std::optional<std::string_view> backtrace,
                                                                          const SettingsEnv& env) {
  wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Error, "webview.fatal", error_summary);
  auto report = crash::record_component_crash(state.data_dir, "wevi-remote", wevi_proto::policy::app_display_version(),
                                              "webview_fatal", "unhandled_frontend_error", error_summary, backtrace);
  if (report && env.emit) env.emit(kCrashDetectedEvent, wevi_proto::json::write_text(*report));
  return report;
}

void relaunch_clean_main_executable() {
  const auto exe = crash::current_executable();
  if (!exe) return;
  const auto pid = crash::spawn_detached(*exe, {});
  if (!pid) return;
  // Reaped in the background, so that a child that ends first leaves nothing behind.
  std::thread([pid = *pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace wevi_zivara_app_lib::commands
