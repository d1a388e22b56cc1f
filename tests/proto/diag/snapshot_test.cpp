/*
 * Covers what a snapshot contains: its header, the choice of lines, the counts, the length limit,
 * the upload form and the JSON form. Lines come from two stores in the logger, the recent queue
 * and a separate memory of alerts that outlives it, and several tests push alerts out of view to
 * tell the two apart. Taking a snapshot also changes state, as it first writes the summary of a
 * pending run.
 */
#include <gtest/gtest.h>

#include <string>

#include "logger_fixture.hpp"
#include "proto/diag/text.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::diag {
namespace {

using testing::DiagLoggerTest;

class DiagSnapshotTest : public DiagLoggerTest {
 protected:
  // The running number makes every line different, so none of them fold and count is exactly the
  // number of lines stored.
  void record_many(DiagLevel level, const std::string& stem, int count) {
    for (int i = 0; i < count; ++i) logger.record(level, "s", stem + std::to_string(i));
  }
};

TEST_F(DiagSnapshotTest, HeaderCountsAndPath) {
  start();
  logger.record(DiagLevel::Warn, "net", "w");
  const auto snap = logger.snapshot(250, false, false);
  const auto lines = testing::split_lines(snap.log_text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "# Wevi Diagnostics \u00b7 product=wevi-remote version=0.1.8 os=linux/x86_64 alerts=1");
  EXPECT_TRUE(snap.log_text.ends_with("[WARN] [net] w\n"));
  // The header is not counted: three lines of text hold two entries, the boot line and the
  // warning.
  EXPECT_EQ(snap.total_lines, 2u);
  EXPECT_EQ(snap.warn_error_count, 1u);
  EXPECT_EQ(snap.log_file_path, current().string());
  EXPECT_FALSE(snap.adb_pull_hint.has_value());
}

TEST_F(DiagSnapshotTest, ClampsTheLineCountTo20Through400) {
  start();
  record_many(DiagLevel::Warn, "old alert ", 80);
  // 320 lines fill the queue, so the 80 alerts come from their separate store. Together they make
  // exactly 400, enough to reach the upper limit.
  record_many(DiagLevel::Info, "info ", 320);  // pushes every alert out of the recent queue
  struct Case {
    std::uint32_t asked, shown;
  };
  for (const auto c : {Case{0, 20}, Case{5, 20}, Case{20, 20}, Case{399, 399}, Case{400, 400}, Case{1000, 400}}) {
    EXPECT_EQ(logger.snapshot(c.asked, false, false).total_lines, c.shown) << c.asked;
  }
}

TEST_F(DiagSnapshotTest, WarnOnlyShowsTheNewestAlerts) {
  start();
  record_many(DiagLevel::Error, "alert ", 80);
  record_many(DiagLevel::Info, "info ", 5);
  const auto snap = logger.snapshot(20, true, false);
  EXPECT_EQ(snap.total_lines, 20u);
  // The count covers all 80 stored alerts, not the 20 shown, and is the same whether or not only
  // alerts are asked for.
  EXPECT_EQ(snap.warn_error_count, 80u);
  const auto got = shown(20, true);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "[ERROR] [s] alert 60");
  EXPECT_EQ(got.back(), "[ERROR] [s] alert 79");
  EXPECT_EQ(logger.snapshot(20, false, false).warn_error_count, 80u);
}

TEST_F(DiagSnapshotTest, OlderAlertsPrecedeTheNewestLinesAtMostHalf) {
  start();
  record_many(DiagLevel::Warn, "gone ", 30);
  record_many(DiagLevel::Info, "info ", 40);
  // All 30 alerts are older than the newest lines, so they may take up to half of the 20 places.
  // The other ten go to info 30 to 39.
  const auto got = shown(20);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0], "[WARN] [s] gone 20");  // the last floor(20 / 2) alerts
  EXPECT_EQ(got[9], "[WARN] [s] gone 29");
  EXPECT_EQ(got[10], "[INFO] [s] info 30");
  EXPECT_EQ(got[19], "[INFO] [s] info 39");
}

TEST_F(DiagSnapshotTest, AlertStillAmongTheNewestIsNotRepeated) {
  start();
  record_many(DiagLevel::Info, "before ", 25);
  logger.record(DiagLevel::Warn, "s", "recent alert");
  record_many(DiagLevel::Info, "after ", 5);
  const auto got = shown(20);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "[WARN] [s] recent alert"), 1);
  // Counting back from the end, 5 "after" lines and the alert leave 14 places, which "before" 11
  // to 24 fill. A repeated alert would push number 11 out.
  EXPECT_EQ(got[0], "[INFO] [s] before 11");
}

TEST_F(DiagSnapshotTest, FlushesAPendingRunFirst) {
  start();
  for (int i = 0; i < 3; ++i) logger.record(DiagLevel::Warn, "s", "flaky");
  // This snapshot is what writes the summary, to the queue and to the file, so the file has to be
  // checked after it.
  EXPECT_EQ(shown().back(), "[WARN] [s] flaky (repeated 2 more times)");
  EXPECT_EQ(entries().back(), "[WARN] [s] flaky (repeated 2 more times)");
}

TEST_F(DiagSnapshotTest, KeepsTheLast48000Characters) {
  start();
  std::string message;
  for (int i = 0; i < 400; ++i) message += "\u20ac";  // 3 bytes each: characters, not bytes, count
  // Each message has at most 403 characters, below the 512 at which messages are cut, and 200 of
  // them far exceed 48,000 in total.
  for (int i = 0; i < 200; ++i) logger.record(DiagLevel::Info, "s", std::to_string(i) + message);
  const auto snap = logger.snapshot(400, false, false);
  EXPECT_EQ(count_scalars(snap.log_text), 48'000u);
  // The cut is made at the front, so the header goes first and the newest line stays whole.
  // total_lines still counts the boot line and all 200 entries, as if nothing had been cut.
  EXPECT_FALSE(snap.log_text.starts_with("# Wevi"));
  EXPECT_TRUE(snap.log_text.ends_with("[INFO] [s] 199" + message + "\n"));
  EXPECT_EQ(snap.total_lines, 201u);
}

TEST_F(DiagSnapshotTest, UploadFormMasksAddresses) {
  start();
  logger.record(DiagLevel::Warn, "net", "peer 192.168.1.20 refused");
  // The address is stored unmasked; masking is applied only to the text of an upload snapshot.
  EXPECT_TRUE(logger.snapshot(20, false, false).log_text.ends_with("peer 192.168.1.20 refused\n"));
  EXPECT_TRUE(logger.snapshot(20, false, true).log_text.ends_with("peer 192.168.*.* refused\n"));
}

TEST_F(DiagSnapshotTest, ClearingLeavesOnlyItsOwnLine) {
  start();
  testing::write_file(previous(), "old\n");
  logger.record(DiagLevel::Error, "s", "boom");
  // Two repeats are pending when clear() is called. They vanish without a summary, and the alert
  // count falls to zero with them.
  for (int i = 0; i < 3; ++i) logger.record(DiagLevel::Warn, "s", "pending");
  logger.clear();
  EXPECT_FALSE(std::filesystem::exists(previous()));
  EXPECT_EQ(entries(), std::vector<std::string>{"[INFO] [diag.gc] diagnostic logs cleared by user"});
  const auto snap = logger.snapshot(100, false, false);
  EXPECT_EQ(snap.total_lines, 1u);
  EXPECT_EQ(snap.warn_error_count, 0u);
  EXPECT_EQ(shown(), std::vector<std::string>{"[INFO] [diag.gc] diagnostic logs cleared by user"});
  EXPECT_TRUE(testing::split_lines(snap.log_text)[0].ends_with("alerts=0"));
}

TEST_F(DiagSnapshotTest, ShowsThePreviousRunAfterARestart) {
  start();
  logger.record(DiagLevel::Warn, "s", "from the last run");
  // A second logger on the same folder stands in for a restart. It has no breadcrumb callback, so
  // an empty one must be accepted.
  DiagLogger next(DiagLoggerHooks{&clock, {}});
  next.init("wevi-remote", "0.1.8", dir.path());
  const auto text = next.snapshot(250, false, false).log_text;
  EXPECT_NE(text.find("[WARN] [s] from the last run\n"), std::string::npos);
  EXPECT_EQ(next.snapshot(250, false, false).warn_error_count, 1u);
}

TEST(DiagnosticLogSnapshotJson, WritesKeysInOrderAndOmitsAnAbsentHint) {
  DiagnosticLogSnapshot snap{"# h\nline \"q\"\n", 1, 0, "/d/wevi-diag.log", std::nullopt};
  const std::string text = json::write_text(snap);
  // An absent hint leaves its key out altogether instead of writing null, and reading the text
  // back must give an equal snapshot.
  EXPECT_EQ(
      text,
      R"({"log_text":"# h\nline \"q\"\n","total_lines":1,"warn_error_count":0,"log_file_path":"/d/wevi-diag.log"})");
  EXPECT_EQ(json::read_text<DiagnosticLogSnapshot>(text), snap);
  snap.adb_pull_hint = "adb pull x";
  EXPECT_TRUE(json::write_text(snap).ends_with(R"(,"adb_pull_hint":"adb pull x"})"));
  EXPECT_EQ(json::read_text<DiagnosticLogSnapshot>(json::write_text(snap)), snap);
}

}  // namespace
}  // namespace wevi_proto::diag
