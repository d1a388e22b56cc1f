// Loading and removing pending reports: the explicit file, the newest of the
// folder, orphan panic records, and the removal's limits.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/crash/pending.hpp"
#include "proto/crash/records.hpp"
#include "support/temp_files.hpp"

namespace wevi_proto::crash {
namespace {

// The tests fill a temporary crash guard folder with reports, panic records and markers, then call
// load_pending_crash_report or remove_pending_crash_report and look at both the result and the
// files left. Loading tries an explicit file first; without one, an orphan panic record is turned
// into a report, and otherwise the newest pending report is taken. This helper builds a minimal
// report in which only the id and the time vary.
LocalCrashPendingReport report(std::string id, std::uint64_t occurred_at_ms) {
  LocalCrashPendingReport r;
  r.report_id = std::move(id);
  r.product = "wevi-remote";
  r.app_version = "0.1.8";
  r.crash_kind = "abnormal_exit";
  r.error_summary = "gone";
  r.occurred_at_ms = occurred_at_ms;
  r.env_preview = {"linux", "linux", "x86_64", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The stored path is wrong on purpose: a loaded report has to carry the path it was really read
  // from, and a loader that trusted this field would fail the comparisons.
  r.pending_file_path = "/somewhere/else.json";
  return r;
}

class Pending : public ::testing::Test {
 protected:
  // The folder is made up front because put() writes straight into it and directory_iterator
  // throws on a missing one.
  Pending() { std::filesystem::create_directories(folder()); }
  std::filesystem::path folder() const { return crash_guard_folder(dir_.path()); }
  std::filesystem::path put(const LocalCrashPendingReport& r) {
    const auto file = pending_path(folder(), r.report_id);
    wevi_test::write_file(file, pending_report_bytes(r));
    return file;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  wevi_test::TempDir dir_;
};

TEST_F(Pending, TheNewestReportOfTheFolderWithThePathItWasReadFrom) {
  EXPECT_FALSE(load_pending_crash_report(std::nullopt, dir_.path()));
  // The newest report is written second of three, so neither the first nor the last one written
  // gives the right answer.
  put(report("cr_old", 100));
  const auto newest = put(report("cr_new", 300));
  put(report("cr_mid", 200));
  // A damaged file with a matching name must be passed over, not end the search, and a file of
  // another name is not considered.
  wevi_test::write_file(folder() / "pending_broken.json", "{\"report_id\":");
  wevi_test::write_file(folder() / "notes.txt", "ignored");
  const auto r = load_pending_crash_report(std::nullopt, dir_.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report_id, "cr_new");
  EXPECT_EQ(r->pending_file_path, newest.string());
}

TEST_F(Pending, OfTwoWithTheSameTimeTheOneListedLaterWins) {
  put(report("cr_a", 500));
  put(report("cr_b", 500));
  std::string later;
  // The order of a directory listing is unspecified, so the expected winner is taken from the same
  // kind of listing and not from the names. The folder does not change between the two walks.
  for (const auto& e : std::filesystem::directory_iterator(folder())) later = e.path().filename().string();
  const auto r = load_pending_crash_report(std::nullopt, dir_.path());
  ASSERT_TRUE(r);
  EXPECT_EQ("pending_" + r->report_id + ".json", later);
}

TEST_F(Pending, AnExplicitFileWinsWhenItReadsAndIsSkippedWhenItDoesNot) {
  put(report("cr_folder", 100));
  wevi_test::TempDir other;
  const auto given = other.path() / "given.json";
  // The given report has time 1 and the folder's has 100, so it wins for being named, not for
  // being newer.
  wevi_test::write_file(given, pending_report_bytes(report("cr_given", 1)));
  auto r = load_pending_crash_report(given, dir_.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report_id, "cr_given");
  EXPECT_EQ(r->pending_file_path, given.string());
  // A file that can't be read is no failure; the search goes on in the folder.
  r = load_pending_crash_report(other.path() / "missing.json", dir_.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report_id, "cr_folder");
}

TEST_F(Pending, AnOrphanPanicRecordBecomesAReportAtOnce) {
  // This report is far newer than the orphan's time of 5000, and still the orphan's is returned,
  // so a converted panic record does not compete by time.
  put(report("cr_later", 9'000'000'000'000));
  const std::uint32_t orphan = 77777;
  wevi_test::write_file(panic_record_path(folder(), orphan),
                        panic_record_bytes({"panic", "panic!", "boom", "a.cpp:3:0", "#0 g", 12, 5000}));
  // The marker supplies what the panic record lacks: product, version and breadcrumbs. The
  // expected values differ from those report() uses, so they can only come from here.
  wevi_test::write_file(marker_path(folder(), orphan),
                        marker_bytes({orphan, "wevivm", "2.0", 1, {"[+1s] before the panic"}}));
  wevi_test::write_file(signal_note_path(folder(), orphan), "SIGABRT (6)\n");
  const auto r = load_pending_crash_report(std::nullopt, dir_.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->crash_kind, "panic");
  EXPECT_EQ(r->error_summary, "boom");
  EXPECT_EQ(r->location, "a.cpp:3:0");
  EXPECT_EQ(r->product, "wevivm");
  EXPECT_EQ(r->app_version, "2.0");
  EXPECT_EQ(r->breadcrumbs_scrubbed, std::vector<std::string>{"[+1s] before the panic"});
  // The record's own times stand here.
  EXPECT_EQ(r->uptime_secs, 12u);
  EXPECT_EQ(r->occurred_at_ms, 5000u);
  // Record and marker are used up by the conversion, so a second load can't make another report of
  // the same crash. The signal note is left in place.
  EXPECT_FALSE(std::filesystem::exists(panic_record_path(folder(), orphan)));
  EXPECT_FALSE(std::filesystem::exists(marker_path(folder(), orphan)));
  EXPECT_TRUE(std::filesystem::exists(signal_note_path(folder(), orphan)));
  ASSERT_TRUE(r->pending_file_path);
  EXPECT_EQ(read_pending_report(wevi_test::file_text(*r->pending_file_path)), r);
}

TEST_F(Pending, PanicRecordsOfThisProcessAndBadNamesAreLeftAlone) {
  // This process is still running, so a record under its own id is not an orphan. The other names
  // hold no usable process id: 0 is refused, and "x1" is not a number.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const std::string record = panic_record_bytes({"panic", "panic!", "boom", {}, {}, 1, 1});
  for (const std::string& name : {"crash_" + std::to_string(self) + ".json", std::string("crash_0.json"),
                                  std::string("crash_x1.json"), std::string("crash_.json")})
    wevi_test::write_file(folder() / name, record);
  EXPECT_FALSE(load_pending_crash_report(std::nullopt, dir_.path()));
  EXPECT_EQ(names().size(), 4u);
  // "crash_crash_+12.json.json" names process 12.
  wevi_test::write_file(folder() / "crash_crash_+12.json.json", record);
  const auto r = load_pending_crash_report(std::nullopt, dir_.path());
  ASSERT_TRUE(r);
  // There is no marker for process 12, so the product is the default one.
  EXPECT_EQ(r->product, "wevi-remote");
  EXPECT_FALSE(std::filesystem::exists(folder() / "crash_crash_+12.json.json"));
}

TEST_F(Pending, RemovalKeepsToTheFolderAndTheIdsOwnLetters) {
  const auto mine = put(report("cr_mine", 1));
  put(report("cr_other", 1));
  wevi_test::TempDir outside;
  const auto foreign = outside.path() / "pending_foreign.json";
  wevi_test::write_file(foreign, "{}");
  const auto not_pending = folder() / "keep.json";
  wevi_test::write_file(not_pending, "{}");

  // The id matches no file, so only the path could cause a removal, and it is refused although the
  // file name has the pending form.
  remove_pending_crash_report("cr_none", dir_.path(), foreign.string());
  EXPECT_TRUE(std::filesystem::exists(foreign)) << "outside the crash guard folder";
  remove_pending_crash_report("", dir_.path(), not_pending.string());
  EXPECT_TRUE(std::filesystem::exists(not_pending)) << "not a pending file";
  // Dropping the dots and slashes turns the id into "cr_mine", so the id can't lead out of the
  // folder; here it still finds that report's file.
  remove_pending_crash_report("../../cr_mi/ne", dir_.path(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(mine)) << "letters, digits, '-' and '_' of the id";
  // Nothing of this id is left after the filter, so the removal below has to come from the path,
  // which lies in the folder and has a pending name.
  remove_pending_crash_report(".././/", dir_.path(), (folder() / "pending_cr_other.json").string());
  EXPECT_FALSE(std::filesystem::exists(folder() / "pending_cr_other.json")) << "the given path alone";
  EXPECT_EQ(names(), std::vector<std::string>{"keep.json"});
}

}  // namespace
}  // namespace wevi_proto::crash
