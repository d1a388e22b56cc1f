// The watchdog's conversion of what a process left, one row per kind of end,
// and its test of the process's end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "proto/crash/clock.hpp"
#include "proto/crash/records.hpp"
#include "proto/crash/watchdog.hpp"
#include "proto/policy/runtime_version.hpp"
#include "support/temp_files.hpp"

namespace wevi_proto::crash {
namespace {

// Plays out the ways a guarded process can end by writing the files it would leave behind, running
// the conversion on them and reading back the pending report. The outcome depends on which files
// exist and whether they can be read: a panic record outranks a signal note, and a marker alone
// means the process was killed. The last two tests cover how the watchdog decides that the process
// has ended, and the id for which it does not watch at all.
constexpr std::uint32_t kPid = 31337;

// An unset member means the file is not written, while an empty string writes an empty file. The
// difference matters for the marker: an empty one still yields a report, a missing one does not.
struct Leftovers {
  std::optional<std::string> marker;
  std::optional<std::string> record;
  std::optional<std::string> note;
};

// The defaults let a row that expects no report set just that one member. The default product is
// the one used when no marker can be read.
struct Expected {
  bool report = true;
  std::string product = "wevi-remote";
  std::string crash_kind = {};
  std::optional<std::string> signal_or_code = std::nullopt;
  std::string error_summary = {};
  std::vector<std::string> breadcrumbs = {};
};

std::string marker_text(std::uint64_t started_at_ms) {
  // The product and version differ from the fallback values, so a row shows whether they were
  // taken from the marker.
  return marker_bytes({kPid, "wevi-vm", "9.9.9", started_at_ms, {"[+0s] hello", "[+3s] world"}});
}

std::string record_text() {
  // The uptime of 5 and the time of 1000 must not reach the report, which uses the marker's start
  // and the moment of detection instead.
  return panic_record_bytes({"panic", "panic!", "index out of range", "a.cpp:1:0", "#0 f", 5, 1000});
}

class Conversion : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path(); }
  // The three files must be gone after the conversion even when it gives no report, or the same
  // leftovers would be found again. A pending file that cannot be read also returns nothing, which
  // fails the rows that expect a report.
  std::optional<LocalCrashPendingReport> convert(const Leftovers& l) {
    if (l.marker) wevi_test::write_file(marker_path(folder(), kPid), *l.marker);
    if (l.record) wevi_test::write_file(panic_record_path(folder(), kPid), *l.record);
    if (l.note) wevi_test::write_file(signal_note_path(folder(), kPid), *l.note);
    const auto file = convert_process_leftovers(folder(), kPid);
    for (const auto& p :
         {marker_path(folder(), kPid), panic_record_path(folder(), kPid), signal_note_path(folder(), kPid)})
      EXPECT_FALSE(std::filesystem::exists(p)) << p;
    if (!file) return std::nullopt;
    return read_pending_report(wevi_test::file_text(*file));
  }
  wevi_test::TempDir dir_;
};

TEST_F(Conversion, OneRowPerKindOfEnd) {
  const std::uint64_t ten_seconds_ago = wall_clock_ms() - 10'000;
  const std::string display = policy::app_display_version();
  struct Row {
    const char* name;
    Leftovers left;
    Expected want;
    std::string version;
  };
  const Row rows[] = {
      {"orderly end", {}, {.report = false}, ""},
      {"killed: only the marker",
       {marker_text(ten_seconds_ago), {}, {}},
       {true,
        "wevi-vm",
        "abnormal_exit",
        "unexpected_termination",
        "Application exited abnormally without clean shutdown",
        {"[+0s] hello", "[+3s] world"}},
       "9.9.9"},
      {"fatal signal: only the note",
       {{}, {}, "SIGABRT (6)\n"},
       {true,
        "wevi-remote",
        "native_signal",
        "SIGABRT (6)",
        "Native fatal exception/signal caught by Veziz Idededed (SIGABRT (6))",
        {}},
       display},
      {"panic survived, then killed",
       {marker_text(ten_seconds_ago), record_text(), "SIGABRT (6)\n"},
       {true, "wevi-vm", "panic", "panic!", "index out of range", {"[+0s] hello", "[+3s] world"}},
       "9.9.9"},
      {"killed while the marker was rewritten",
       {std::string(R"({"pid":31337,"prod)"), {}, {}},
       {true,
        "wevi-remote",
        "abnormal_exit",
        "unexpected_termination",
        "Application exited abnormally without clean shutdown",
        {}},
       display},
      {"an empty marker",
       {std::string(), {}, {}},
       {true,
        "wevi-remote",
        "abnormal_exit",
        "unexpected_termination",
        "Application exited abnormally without clean shutdown",
        {}},
       display},
      {"a blank note and a broken record", {{}, std::string("{"), std::string(" \n")}, {.report = false}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = wall_clock_ms();
    const auto r = convert(row.left);
    // Ends the whole test on a mismatch, so later rows are not run.
    ASSERT_EQ(r.has_value(), row.want.report);
    if (!r) continue;
    EXPECT_EQ(r->product, row.want.product);
    EXPECT_EQ(r->app_version, row.version);
    EXPECT_EQ(r->crash_kind, row.want.crash_kind);
    EXPECT_EQ(r->signal_or_code, row.want.signal_or_code);
    EXPECT_EQ(r->error_summary, row.want.error_summary);
    EXPECT_EQ(r->breadcrumbs_scrubbed, row.want.breadcrumbs);
    // Detection time, not the time the record was made.
    EXPECT_GE(r->occurred_at_ms, before);
    EXPECT_EQ(r->pending_file_path, pending_path(folder(), r->report_id).string());
    // The uptime comes from the marker's start time, so it needs a readable marker and is 0
    // without one. A start ten seconds ago gives 10, and the bound of 12 leaves room for a slow
    // run.
    if (row.left.marker && read_marker(*row.left.marker)) {
      EXPECT_GE(r->uptime_secs, 10u);
      EXPECT_LE(r->uptime_secs, 12u);
    } else {
      EXPECT_EQ(r->uptime_secs, 0u);
    }
    // The rows share one folder, so the pending file is removed to let the next row start empty.
    std::filesystem::remove(pending_path(folder(), r->report_id));
  }
}

TEST(WatchdogEnd, TheParentThatIsAliveHoldsItAndAnyOtherIdDoesNot) {
  // A child whose parent dies gets a new parent, so a parent id that still matches proves that the
  // guarded process lives.
  EXPECT_FALSE(guarded_process_has_ended(static_cast<std::uint32_t>(::getppid())));
  // Not our parent: ended, whatever the probe says.
  EXPECT_TRUE(guarded_process_has_ended(static_cast<std::uint32_t>(::getpid())));
  // Process 1 is alive on a running system, so being alive is not enough: the id has to be the
  // parent's.
  EXPECT_TRUE(guarded_process_has_ended(1));
}

TEST(WatchdogEnd, NoProcessIdMeansNoWatch) {
  wevi_test::TempDir dir;
  // A conversion would remove this marker. That it survives shows the call returned at once
  // without treating 0 as a process.
  wevi_test::write_file(marker_path(dir.path(), 0), "{}");
  run_crash_watchdog_blocking(0, dir.path());
  EXPECT_TRUE(std::filesystem::exists(marker_path(dir.path(), 0)));
}

}  // namespace
}  // namespace wevi_proto::crash
