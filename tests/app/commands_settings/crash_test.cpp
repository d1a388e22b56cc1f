// Crash reports: a UI failure recorded, the pending report read, sent (only
// the consented parts) or dismissed; which files may go; the crash dialog's
// relaunch and exit.
#include "settings_test.hpp"

#include "app/commands/settings/crash_commands.hpp"
#include "proto/crash/records.hpp"

namespace {

using namespace wevi_test::settings_commands;

class CrashReports : public SettingsTest {
 protected:
  std::filesystem::path folder() { return wevi_proto::crash::crash_guard_folder(stage.data_dir()); }
  // A UI failure recorded as a crash: the report the command answered.
  json record_failure(const std::string& summary = "TypeError: x is undefined") {
    return ok(stage.call("record_frontend_fatal_error", {{"errorSummary", summary}, {"backtrace", nullptr}}));
  }
  std::size_t pending_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec))
      n += e.path().filename().string().starts_with("pending_");
    return n;
  }
};

TEST_F(CrashReports, FrontendFailureBecomesThePendingReportAndItsEvent) {
  EXPECT_EQ(stage.call("get_pending_crash_report", json::object()).text, "null");
  const json report = record_failure();
  EXPECT_EQ(report.at("crash_kind"), "webview_fatal");
  EXPECT_EQ(report.at("signal_or_code"), "unhandled_frontend_error");
  EXPECT_EQ(report.at("product"), "wevi-remote");
  EXPECT_EQ(report.at("error_summary"), "TypeError: x is undefined");
  const auto event = stage.wait_event(commands::kCrashDetectedEvent);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload.at("report_id"), report.at("report_id"));
  EXPECT_EQ(ok(stage.call("get_pending_crash_report", json::object())).at("report_id"), report.at("report_id"));
}

TEST_F(CrashReports, SentReportGoesOnlyWithWhatWasConsentedAndIsRemoved) {
  const json report = record_failure();
  const std::string id = report.at("report_id");
  EXPECT_EQ(error_of(stage.call("submit_anonymous_crash_report",
                                {{"reportId", "other-id"}, {"consentedFields", json::array()}})),
            commands::kCrashReportNotFound);
  EXPECT_TRUE(cloud.requests_for("/v1/public/crash-reports").empty());

  ASSERT_TRUE(cloud.reply("/v1/public/crash-reports",
                          {{"method", "POST"}, {"status", 503}, {"json", {{"error", "intake down"}}}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("submit_anonymous_crash_report",
                                {{"reportId", id}, {"consentedFields", json::array()}, {"relaunchAfter", true}})),
            "intake down");
  EXPECT_EQ(pending_files(), 1u) << "a failed upload keeps the report";
  EXPECT_EQ(relaunches.load(), 0);

  const json answer = ok(stage.call("submit_anonymous_crash_report", {{"reportId", id},
                                                                      {"consentedFields", {" USER_NOTE "}},
                                                                      {"userNote", "it broke while typing"},
                                                                      {"relaunchAfter", true}}));
  EXPECT_TRUE(answer.at("accepted").get<bool>());
  EXPECT_EQ(answer.begin().key(), "accepted");
  const auto sent = cloud.requests_for("/v1/public/crash-reports");
  ASSERT_EQ(sent.size(), 2u);
  const json body = json::parse(sent.back().at("body").get<std::string>());
  EXPECT_EQ(body.at("user_note"), "it broke while typing");
  EXPECT_FALSE(body.contains("environment")) << "not consented";
  EXPECT_EQ(body.at("consented_fields"), json{"user_note"});
  EXPECT_FALSE(sent.back().at("headers").contains("authorization"));
  EXPECT_EQ(pending_files(), 0u);
  EXPECT_EQ(relaunches.load(), 1);
  EXPECT_TRUE(exits.empty()) << "the main application does not exit";
}

TEST_F(CrashReports, AReportNamingAnotherFileLeavesThatFileAlone) {
  const auto victim_dir = stage.root() / "elsewhere";
  std::filesystem::create_directories(victim_dir);
  const auto victim = victim_dir / "pending_victim.json";
  write_file(victim, "{}");
  json report = record_failure();
  report["pending_file_path"] = victim.string();
  const auto own = folder() / ("pending_" + report.at("report_id").get<std::string>() + ".json");
  ASSERT_TRUE(std::filesystem::exists(own));
  write_file(own, report.dump());

  EXPECT_EQ(stage.call("dismiss_pending_crash_report", {{"reportId", "whatever"}}).text, "null");
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_EQ(pending_files(), 0u) << "the report itself is gone";

  write_file(own, report.dump());
  ok(stage.call("submit_anonymous_crash_report",
                {{"reportId", report.at("report_id")}, {"consentedFields", json::array()}}));
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_EQ(pending_files(), 0u);
}

// The crash-dialog process: the file named on its command line is sent
// whatever its id, removed (it lives outside the folder), the application
// started again and the dialog process ended with 0.
TEST_F(CrashReports, CrashDialogSendsItsFileThenRelaunchesAndExits) {
  const json report = record_failure("segfault in renderer");
  const auto file = stage.root() / "dialog-report.json";
  write_file(file, report.dump());
  std::filesystem::remove(folder() / ("pending_" + report.at("report_id").get<std::string>() + ".json"));
  explicit_crash_file = file;
  crash_dialog_only = true;

  EXPECT_EQ(ok(stage.call("get_pending_crash_report", json::object())).at("pending_file_path"), file.string());
  ok(stage.call("submit_anonymous_crash_report",
                {{"reportId", "not-its-id"}, {"consentedFields", {"environment"}}, {"relaunchAfter", true}}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(relaunches.load(), 1);
  EXPECT_EQ(exits, std::vector<int>{0});

  write_file(file, report.dump());
  EXPECT_EQ(stage.call("dismiss_pending_crash_report", {{"reportId", "x"}, {"relaunchAfter", false}}).text, "null");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(relaunches.load(), 1);
  EXPECT_EQ((exits), (std::vector<int>{0, 0}));
}

}  // namespace
