// The crash guard in real processes: the crash fixture ends in each way a
// guarded process can, its watchdog turns that into a report and starts the
// dialog (or not), and nothing of ours is left running or unreaped.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "crash_child.hpp"
#include "proto/crash/pending.hpp"
#include "proto/crash/records.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/processes.hpp"

namespace wevi_proto::crash {
namespace {

using namespace std::chrono_literals;
using crash_test::by_signal;
using crash_test::CrashChild;
using crash_test::End;
using crash_test::exited;

// Each test starts the crash fixture through CrashChild, waits until it is ready, lets it end or
// signals it, and then compares the way it ended with what the watchdog left behind. The usual
// order is ready, end, dialog, reap, and only then a look at the files, because the watchdog works
// on after the fixture is gone. The table test runs its rows through run_row; the others step
// through the same calls by hand where timing, file modes or content matter. This type holds the
// report fields that differ from one kind of crash to the next.
struct Report {
  std::string crash_kind;
  std::string signal_or_code;
  std::string error_summary;
};

// A row without a report expects no dialog and an empty crash guard folder, not merely a missing
// report.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::vector<int> signals;  // sent once the fixture is ready, each after the text before it
  // Matched to `signals` by index; it may be shorter, and signals beyond its end are sent without
  // a wait.
  std::vector<std::string> wait_before_signal;
  End end;
  std::optional<Report> report;
  std::string output;  // a text the fixture printed
};

const std::string kAbnormal = "Application exited abnormally without clean shutdown";

std::string pending_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The ASSERT macros return from this function only, so after a failed row the caller goes on with
// the next one.
void run_row(const Row& row, const std::vector<std::string>& env = {}) {
  SCOPED_TRACE(row.name);
  CrashChild child(row.args, env);
  // The id is -1 when the spawn failed, and kill() with -1 would signal every process this user
  // may signal. Nothing may be sent before this check; the tests that skip it rely on wait_ready,
  // which fails for such a child.
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.wait_ready()) << child.describe_all();
  // Signals go out one by one, so a second one can be held back until the fixture's output shows
  // that it is busy with the first.
  for (std::size_t i = 0; i < row.signals.size(); ++i) {
    if (i < row.wait_before_signal.size())
      ASSERT_TRUE(child.wait_output(row.wait_before_signal[i])) << child.describe_all();
    ::kill(child.pid(), row.signals[i]);
  }
  const auto end = child.wait_end();
  ASSERT_TRUE(end) << child.describe_all();
  EXPECT_EQ(*end, row.end) << crash_test::describe(*end) << "\n" << child.describe_all();
  if (!row.output.empty()) EXPECT_NE(child.output().find(row.output), std::string::npos) << child.describe_all();
  // The dialog is awaited while the fixture is still a zombie, so the watchdog has to notice the
  // end without the id being freed.
  if (row.report) ASSERT_TRUE(child.wait_dialogs(1)) << child.describe_all();
  ASSERT_TRUE(child.reap()) << "a process of ours is left";
  // Read after reap(), when the watchdog and the dialog are gone: the log and the folder can no
  // longer change, so a second dialog would have been seen by now.
  const auto dialogs = child.dialogs();
  if (!row.report) {
    EXPECT_TRUE(dialogs.empty()) << dialogs.front();
    EXPECT_TRUE(child.files().empty()) << testing::PrintToString(child.files());
    return;
  }
  ASSERT_EQ(dialogs.size(), 1u) << "one crash, one dialog";
  // The pending report must be the only file left, which also shows that the marker and any panic
  // record or signal note were cleared away.
  EXPECT_EQ(child.files(), std::vector<std::string>{pending_name_of(dialogs[0])});
  // The path given to the dialog is loaded as the explicit file, just as a dialog would receive
  // it.
  const auto report = load_pending_crash_report(std::filesystem::path(dialogs[0]), child.data());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->crash_kind, row.report->crash_kind);
  EXPECT_EQ(report->signal_or_code, row.report->signal_or_code);
  EXPECT_EQ(report->error_summary, row.report->error_summary);
  EXPECT_EQ(report->product, "wevi-remote");
  EXPECT_EQ(report->pending_file_path, dialogs[0]);
}

TEST(GuardedProcess, EachWayOfEndingGivesItsReportOrNone) {
  const std::string boom = "disk full at /home/alice/data pin=482913";
  // The kind of report follows from what the process could still do. A fatal signal it can catch
  // is reported by name, and an escaping exception counts as a panic although it also ends in
  // SIGABRT. SIGKILL can't be caught, so only the missing clean shutdown tells of it. SIGTERM,
  // SIGHUP and SIGINT are requests to end and give no report.
  const Row rows[] = {
      {"null write",
       {"segv"},
       {},
       {},
       by_signal(SIGSEGV),
       Report{"native_signal", "SIGSEGV (11)", "Native fatal exception/signal caught by Veziz Idededed (SIGSEGV (11))"},
       ""},
      {"abort",
       {"abort"},
       {},
       {},
       by_signal(SIGABRT),
       Report{"native_signal", "SIGABRT (6)", "Native fatal exception/signal caught by Veziz Idededed (SIGABRT (6))"},
       ""},
      {"an exception escaping a second thread",
       {"throw", "--message", boom},
       {},
       {},
       by_signal(SIGABRT),
       Report{"panic", "panic!", "disk full at /home/<USER>/data pin=<REDACTED>"},
       // The handler that was there before ours still runs.
       "terminate called after throwing an instance of 'std::runtime_error'"},
      {"SIGKILL",
       {"wait"},
       {SIGKILL},
       {},
       by_signal(SIGKILL),
       Report{"abnormal_exit", "unexpected_termination", kAbnormal},
       ""},
      {"SIGTERM", {"wait"}, {SIGTERM}, {}, by_signal(SIGTERM), std::nullopt, ""},
      {"SIGHUP", {"wait"}, {SIGHUP}, {}, by_signal(SIGHUP), std::nullopt, ""},
      {"clean exit", {"clean"}, {}, {}, exited(0), std::nullopt, ""},
      {"SIGTERM with a wake-up: the orderly end, then the signal",
       {"wait", "--wake"},
       {SIGTERM},
       {},
       by_signal(SIGTERM),
       std::nullopt,
       "orderly exit"},
      {"SIGINT during a stalled orderly end: at once",
       {"wait", "--wake", "--stall"},
       {SIGTERM, SIGINT},
       {"", "stalled"},
       by_signal(SIGINT),
       std::nullopt,
       "stalled"},
  };
  for (const auto& row : rows) run_row(row);
}

TEST(GuardedProcess, AStalledOrderlyEndIsCutShortAfterFiveSeconds) {
  CrashChild child({"wait", "--wake", "--stall"});
  ASSERT_TRUE(child.wait_ready()) << child.describe_all();
  ::kill(child.pid(), SIGTERM);
  ASSERT_TRUE(child.wait_output("stalled")) << child.describe_all();
  // The clock starts only once the "stalled" line has been seen, a little after the signal, so
  // part of the five seconds has already passed. The lower bound of 4 s leaves room for that.
  const auto signalled = std::chrono::steady_clock::now();
  const auto end = child.wait_end();
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, by_signal(SIGTERM)) << crash_test::describe(*end);
  EXPECT_GE(took, 4s);
  EXPECT_TRUE(child.reap());
  EXPECT_TRUE(child.dialogs().empty());
  EXPECT_TRUE(child.files().empty());
}

TEST(GuardedProcess, ACrashedChildLeftUnreapedIsReportedWithinTwoSeconds) {
  CrashChild child({"wait"});
  ASSERT_TRUE(child.wait_ready()) << child.describe_all();
  ::kill(child.pid(), SIGKILL);
  // wait_end leaves the fixture unreaped, and reap() must not come before the dialog check: it
  // would free the id and remove the very state under test.
  ASSERT_TRUE(child.wait_end());
  // The fixture is a zombie now: its id still answers the probe.
  EXPECT_EQ(::kill(child.pid(), 0), 0);
  EXPECT_TRUE(child.wait_dialogs(1, 2s)) << "the watchdog waited on an unreaped id";
  EXPECT_TRUE(child.reap());
}

// Breadcrumbs and the home path are for the owner alone: under the usual umask (022) the
// folder is made 0700 and every record 0600.
TEST(GuardedProcess, TheFolderAndEveryRecordAreTheOwnersAlone) {
  // The child inherits the umask when it is spawned, so it is set just around the constructor. It
  // is put back before the first ASSERT, which could leave the test early and pass the changed
  // mask on to later tests.
  const mode_t before = ::umask(022);
  CrashChild child({"segv", "--breadcrumb", "opened /home/alice/notes"});
  ::umask(before);
  ASSERT_TRUE(child.wait_ready()) << child.describe_all();
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st{};
    // A failed lstat gives 0, which matches neither expected mode, so a missing file fails the
    // check. lstat looks at the entry itself and would not follow a link.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  ASSERT_TRUE(child.wait_dialogs(1)) << child.describe_all();
  ASSERT_TRUE(child.reap());
  EXPECT_EQ(mode_of(child.folder()), 0700u);
  // Without this check an empty folder would let the loop below pass with nothing tested.
  ASSERT_FALSE(child.files().empty());
  for (const std::string& name : child.files()) EXPECT_EQ(mode_of(child.folder() / name), 0600u) << name;
}

TEST(GuardedProcess, AWatchdogThatEndsFirstIsReapedByItsProcess) {
  CrashChild child({"wait"});
  ASSERT_TRUE(child.wait_ready()) << child.describe_all();
  pid_t watchdog = 0;
  // The watchdog is recognised by its parent and its first argument, and polled for since it may
  // not be in the process list yet. The parent check keeps watchdogs of other fixtures out.
  ASSERT_TRUE(wevi_test::wait_until([&] {
    for (const auto& p : wevi_test::list_processes())
      if (p.parent == child.pid() && p.argv.size() > 1 && p.argv[1] == "--crash-watchdog") watchdog = p.pid;
    return watchdog != 0;
  }));
  ::kill(watchdog, SIGKILL);
  // Gone altogether, not left as a zombie of the guarded process.
  EXPECT_TRUE(wevi_test::wait_until([&] { return !wevi_test::read_process(watchdog); }));
  ::kill(child.pid(), SIGTERM);
  ASSERT_TRUE(child.wait_end());
  EXPECT_TRUE(child.reap());
  // With its watchdog gone the guarded process still ends by SIGTERM in the normal way, and no
  // dialog appears.
  EXPECT_TRUE(child.dialogs().empty());
}

TEST(GuardedProcess, SecretsNeverReachThePendingFile) {
  const std::vector<std::string> secrets{"abcSECRETtok", "AT_9f8e7d", "482913", "alice", "bob.smith", "192.168.77.13"};
  const std::string text =
      "call Bearer abcSECRETtok with access_token=AT_9f8e7d and {\"pin\":\"482913\"} "
      "in /home/alice/x for bob.smith@example.org from 192.168.77.13";
  // The same text goes in by three routes, as exception message, breadcrumb and warning, so one
  // route without scrubbing is enough to fail the test.
  CrashChild child({"throw", "--message", text, "--breadcrumb", text, "--warn", text});
  ASSERT_TRUE(child.wait_ready()) << child.describe_all();
  ASSERT_TRUE(child.wait_end());
  ASSERT_TRUE(child.wait_dialogs(1)) << child.describe_all();
  ASSERT_TRUE(child.reap());
  // The raw bytes are searched, not the parsed fields, so a secret in any part of the file is
  // found.
  const std::string bytes = wevi_test::file_text(child.dialogs().at(0));
  const auto report = read_pending_report(bytes);
  ASSERT_TRUE(report) << bytes;
  // The breadcrumbs must really be in the file; otherwise the search for secrets could pass
  // because the text was lost, not because it was scrubbed.
  EXPECT_EQ(report->breadcrumbs_scrubbed.size(), 2u) << bytes;
  for (const auto& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos) << s << " in\n" << bytes;
  EXPECT_NE(bytes.find("<REDACTED>"), std::string::npos);
  EXPECT_NE(bytes.find("<EMAIL>"), std::string::npos);
  EXPECT_NE(bytes.find("<IPV4>"), std::string::npos);
  // The raise site and the stack trace of the panic came along.
  ASSERT_TRUE(report->location);
  EXPECT_NE(report->location->find("crash_fixture/main.cpp:"), std::string::npos) << *report->location;
  ASSERT_TRUE(report->backtrace_scrubbed);
  EXPECT_NE(report->backtrace_scrubbed->find("#0 "), std::string::npos);
}

TEST(GuardedProcess, KilledWhileBreadcrumbsAreWrittenEveryRunGivesAReport) {
  constexpr int kRuns = 50;
  constexpr int kAtOnce = 5;
  int reports = 0;
  // 50 runs in groups of 5 make 10 rounds. Each run is killed at an arbitrary point of the
  // rewriting, so repetition is what gives a half-written marker a chance to occur.
  for (int round = 0; round < kRuns / kAtOnce; ++round) {
    std::vector<std::unique_ptr<CrashChild>> batch;
    for (int i = 0; i < kAtOnce; ++i) batch.push_back(std::make_unique<CrashChild>(std::vector<std::string>{"spin"}));
    for (auto& c : batch) {
      ASSERT_TRUE(c->wait_ready()) << c->describe_all();
      // Killed once the marker is being rewritten.
      ASSERT_TRUE(wevi_test::wait_until([&] {
        return wevi_test::file_text(marker_path(c->folder(), static_cast<std::uint32_t>(c->pid())))
                   .find("spin breadcrumb") != std::string::npos;
      }));
      ::kill(c->pid(), SIGKILL);
    }
    // All five have ended before the first result is read, and reaping waits for a loop of its
    // own. Each child took its list of existing processes when it started, so siblings started
    // later are not on it and may be collected by an earlier one's reap().
    for (auto& c : batch) ASSERT_TRUE(c->wait_end());
    for (auto& c : batch) {
      ASSERT_TRUE(c->wait_dialogs(1)) << "round " << round;
      const auto report = read_pending_report(wevi_test::file_text(c->dialogs().at(0)));
      ASSERT_TRUE(report);
      EXPECT_EQ(report->crash_kind, "abnormal_exit");
      ++reports;
    }
    for (auto& c : batch) EXPECT_TRUE(c->reap());
  }
  EXPECT_EQ(reports, kRuns);
}

TEST(GuardedProcess, NothingReachesTheCloudWhileACrashIsCaughtAndLoaded) {
  wevi_test::CloudFixture cloud;
  ASSERT_TRUE(cloud.started());
  // Any HTTP client of the fixture, its watchdog or its dialog would go through the test cloud.
  const std::vector<std::string> proxies{"http_proxy=" + cloud.base_url(), "https_proxy=" + cloud.base_url(),
                                         "HTTPS_PROXY=" + cloud.base_url(), "ALL_PROXY=" + cloud.base_url()};
  run_row(
      {"null write",
       {"segv"},
       {},
       {},
       by_signal(SIGSEGV),
       Report{"native_signal", "SIGSEGV (11)", "Native fatal exception/signal caught by Veziz Idededed (SIGSEGV (11))"},
       ""},
      proxies);
  // Checked after run_row has reaped the whole group, so no process remains that could still send
  // a request.
  EXPECT_TRUE(cloud.requests_for().empty());
}

}  // namespace
}  // namespace wevi_proto::crash
