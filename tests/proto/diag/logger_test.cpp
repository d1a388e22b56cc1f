/*
 * Drives a logger through the shared fixture and compares what it leaves in the segment files, the
 * recent queue and the breadcrumbs. Most tests call start() first, which writes a boot line, so
 * entry 0 is that line and recorded entries begin at index 1. Tests of folding move the manual
 * clock between records, while tests of rotation and read-back plant segment files directly.
 * Segments planted before start() are read back into the queue; those planted after it affect only
 * what the next record finds on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>

#include "logger_fixture.hpp"

namespace wevi_proto::diag {
namespace {

using namespace std::chrono_literals;
using testing::DiagLoggerTest;

constexpr const char* kBoot = "[INFO] [app.boot] product=wevi-remote version=0.1.8 os=linux/x86_64 pid=";

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(DiagLoggerTest, WritesTimestampedLinesIntoAPrivateFile) {
  start();
  logger.record(DiagLevel::Warn, "net.env", "no IPv6 route");
  const auto lines = testing::split_lines(testing::read_file(current()).value());
  ASSERT_EQ(lines.size(), 2u);
  // Milliseconds and a numeric offset are both required, so a UTC time has to end in +00:00 and
  // not in Z.
  const std::string ts = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(ts + R"( \[INFO\] \[app\.boot\] product=wevi-remote version=0\.1\.8 os=linux/x86_64 pid=\d+)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(ts + R"( \[WARN\] \[net\.env\] no IPv6 route)"))) << lines[1];
  EXPECT_TRUE(testing::read_file(current()).value().ends_with("route\n"));

  struct stat st{};
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  // The mask 077 selects the group and other bits, so both the file and its folder must be closed
  // to everyone but the owner.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat(diag_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // The boot line is Info and leaves no breadcrumb, so the warning is the only one.
  EXPECT_EQ(breadcrumbs, std::vector<std::string>{"[WARN] [net.env] no IPv6 route"});
}

TEST_F(DiagLoggerTest, NormalisesCategoryAndMessage) {
  start();
  const std::string e_acute = "\u00e9";
  struct Case {
    std::string category, message, entry;
  };
  // Limits count characters, not bytes: 512 two-byte letters pass whole, while 513 are cut to 511
  // plus an ellipsis, which makes 512 again. A category stops at 48 and a blank one becomes "app".
  // CR and LF each turn into a space, hence the two spaces in "two  lines", and a byte that is not
  // UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"   ", "m1", "[INFO] [app] m1"},
      {repeat("c", 60), "m2", "[INFO] [" + repeat("c", 48) + "] m2"},
      {" ui ", "  padded\t ", "[INFO] [ui] padded"},
      {"ui", repeat(e_acute, 512), "[INFO] [ui] " + repeat(e_acute, 512)},
      {"ui", repeat(e_acute, 513), "[INFO] [ui] " + repeat(e_acute, 511) + "\u2026"},
      {"ui", "two\r\nlines at /home/alice/x", "[INFO] [ui] two  lines at /home/<USER>/x"},
      {"ui\xff", "bad \xc3 byte", "[INFO] [ui\uFFFD] bad \uFFFD byte"},
  };
  for (const auto& c : cases) logger.record(DiagLevel::Info, c.category, c.message);
  const auto got = entries();
  ASSERT_EQ(got.size(), 1 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i + 1], cases[i].entry) << i;
}

TEST_F(DiagLoggerTest, EmptyMessageRecordsNothingNotEvenABreadcrumb) {
  start();
  // The ideographic space U+3000 counts as white space too, so this message trims down to nothing.
  logger.record(DiagLevel::Error, "net", " \n\t\u3000");
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_TRUE(breadcrumbs.empty());
}

TEST_F(DiagLoggerTest, FoldsIdenticalLinesAndSummarisesBeforeTheNextLine) {
  start();
  for (int i = 0; i < 3; ++i) {
    logger.record(DiagLevel::Warn, "ws", "peer closed");
    clock.advance(300ms);
  }
  // The records fall at 0, 300 and 600 ms. Only the first is written at once; the other two are
  // merely counted until a different line arrives, so the file still holds the boot line and one
  // entry.
  EXPECT_EQ(entries().size(), 2u);
  logger.record(DiagLevel::Warn, "ws", "reconnected");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{entries()[0], "[WARN] [ws] peer closed",
                                      "[WARN] [ws] peer closed (repeated 2 more times)", "[WARN] [ws] reconnected"}));
  EXPECT_EQ(breadcrumbs.size(), 4u);  // every repetition is a breadcrumb
}

TEST_F(DiagLoggerTest, FoldWindowRunsFromTheFirstLineOfTheRun) {
  start();
  for (int i = 0; i < 3; ++i) {
    logger.record(DiagLevel::Info, "loop", "tick");
    clock.advance(1s);
  }
  logger.record(DiagLevel::Info, "loop", "tick");  // exactly 3 s after the first: folds
  clock.advance(1ns);
  // This record comes 3 s and 1 ns after the first, just past the window. It closes the run with a
  // summary of the three repeats at 1, 2 and 3 s and starts a new run of its own. Had the window
  // been renewed by each repeat, all five would have folded.
  logger.record(DiagLevel::Info, "loop", "tick");
  EXPECT_EQ(entries(), (std::vector<std::string>{entries()[0], "[INFO] [loop] tick",
                                                 "[INFO] [loop] tick (repeated 3 more times)", "[INFO] [loop] tick"}));
}

// A run is identified by level, category and message together; each neighbouring pair here differs
// in just one of them.
TEST_F(DiagLoggerTest, DifferentLevelOrCategoryNeverFolds) {
  start();
  logger.record(DiagLevel::Warn, "a", "same");
  logger.record(DiagLevel::Error, "a", "same");
  logger.record(DiagLevel::Error, "b", "same");
  EXPECT_EQ(entries(),
            (std::vector<std::string>{entries()[0], "[WARN] [a] same", "[ERROR] [a] same", "[ERROR] [b] same"}));
}

TEST_F(DiagLoggerTest, RotatesAFullSegment) {
  start();
  testing::write_file(previous(), "older segment\n");
  // One byte below the limit of 384 * 1024 = 393,216. The size is checked before the line is
  // added, so this segment still takes the line and ends up larger than the limit.
  testing::write_file(current(), std::string(393'215, 'x'));
  logger.record(DiagLevel::Info, "t", "one");
  const std::string appended = testing::read_file(current()).value();
  EXPECT_TRUE(appended.starts_with(std::string(393'215, 'x')));
  EXPECT_TRUE(appended.ends_with("[INFO] [t] one\n"));
  EXPECT_EQ(appended.find("rotated"), std::string::npos);
  EXPECT_EQ(testing::read_file(previous()), "older segment\n");

  // At exactly the limit the segment is moved aside before the line is written. It replaces the
  // older previous segment, so at most two segments exist.
  const std::string full(393'216, 'y');
  testing::write_file(current(), full);
  logger.record(DiagLevel::Info, "t", "two");
  EXPECT_EQ(testing::read_file(previous()), full);
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"[INFO] [diag.gc] rotated previous 384 KiB segment", "[INFO] [t] two"}));
  // The rotation line reaches the file only.
  EXPECT_EQ(shown().back(), "[INFO] [t] two");
}

TEST_F(DiagLoggerTest, FailedRotationKeepsAppendingWithoutTruncating) {
  start();
  std::filesystem::create_directories(previous() / "blocker");  // rename onto a full folder fails
  const std::string full(400'000, 'x');
  testing::write_file(current(), full);
  // With the rename refused, the line goes to the end of the oversized segment. Losing the old
  // content or announcing a rotation that did not happen would both be errors.
  logger.record(DiagLevel::Info, "t", "still here");
  const std::string after = testing::read_file(current()).value();
  EXPECT_TRUE(after.starts_with(full));
  EXPECT_TRUE(after.ends_with("[INFO] [t] still here\n"));
  EXPECT_EQ(after.find("rotated previous"), std::string::npos);
}

TEST_F(DiagLoggerTest, ReadsBothSegmentsBackAtStart) {
  std::filesystem::create_directories(diag_dir());
  // The planted lines use "t1" and the like in place of a timestamp, as only the first space
  // matters to the fixture. The blank line is dropped, and outer spaces and the CR are trimmed.
  // The previous segment is read before the current one, which keeps the entries oldest first.
  testing::write_file(previous(), "t1 [INFO] [a] first\n\n  t2 [ERROR] [a] second  \r\n");
  testing::write_file(current(), "t3 [WARN] [b] third\r\nt4 [INFO] [b] fourth");
  start();
  const auto lines = shown();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 4),
      (std::vector<std::string>{"[INFO] [a] first", "[ERROR] [a] second", "[WARN] [b] third", "[INFO] [b] fourth"}));
  EXPECT_TRUE(lines[4].starts_with(kBoot));
  // Levels are recovered from the text of the lines, so the old ERROR and WARN count as alerts
  // again.
  EXPECT_EQ(logger.snapshot(20, true, false).warn_error_count, 2u);
}

// A link in a segment's place is never followed: not appended to (the line goes to no
// file rather than into the link's target), not rotated into, not read back. A segment of
// ours that others could read is closed to them.
TEST_F(DiagLoggerTest, SegmentsAreNeverReadOrWrittenThroughALink) {
  std::filesystem::create_directories(diag_dir());
  const auto target = dir.path() / "elsewhere.txt";
  testing::write_file(target, "t0 [WARN] [x] not ours\n");
  ::chmod(target.c_str(), 0644);
  std::filesystem::create_symlink(target, current());
  std::filesystem::create_symlink(target, previous());
  start();
  logger.record(DiagLevel::Warn, "net.env", "no IPv6 route");
  EXPECT_EQ(testing::read_file(target).value(), "t0 [WARN] [x] not ours\n");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const std::string& line : shown()) EXPECT_EQ(line.find("not ours"), std::string::npos) << line;

  // With the link gone, an ordinary file with mode 0644 takes its place. The next record accepts
  // it and narrows its mode to 0600 without a restart.
  std::filesystem::remove(current());
  testing::write_file(current(), "");
  ::chmod(current().c_str(), 0644);
  logger.record(DiagLevel::Warn, "net.env", "after the link");
  EXPECT_TRUE(testing::read_file(current()).value().ends_with("after the link\n"));
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DiagLoggerTest, ReadBackSkipsAFileThatIsNotUtf8AndKeepsTheNewest320) {
  std::filesystem::create_directories(diag_dir());
  // A single bad byte rules out the whole file, so its well-formed WARN is neither shown nor
  // counted.
  testing::write_file(previous(), "p [WARN] [a] lost \xff\n");
  std::string many;
  for (int i = 0; i < 400; ++i) many += "t [INFO] [n] line " + std::to_string(i) + "\n";
  testing::write_file(current(), many);
  start();
  const auto lines = shown();
  ASSERT_EQ(lines.size(), 320u);
  EXPECT_EQ(lines.front(), "[INFO] [n] line 81");  // 319 read back, then the boot line
  EXPECT_TRUE(lines.back().starts_with(kBoot));
  EXPECT_EQ(logger.snapshot(20, true, false).warn_error_count, 0u);
}

TEST_F(DiagLoggerTest, ConcurrentRecordsAreNeitherLostNorSplit) {
  start();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Categories differ between threads and numbers within a thread, so no two neighbouring
        // lines can be equal and fold, however the threads interleave. That makes the exact count
        // of 1 + 4 * 500 lines valid.
        logger.record(DiagLevel::Warn, "t" + std::to_string(t), "line " + std::to_string(i));
      }
    });
  }
  // All threads must have ended before the breadcrumbs are read below, since that read takes no
  // lock.
  for (auto& th : threads) th.join();
  const auto got = entries();
  ASSERT_EQ(got.size(), 1u + kThreads * kEach);
  const std::regex shape(R"(\[WARN\] \[t\d\] line \d+)");
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_TRUE(std::regex_match(got[i], shape)) << got[i];
  EXPECT_EQ(breadcrumbs.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Before init there is no file and no queue. Warnings still reach the breadcrumb hook, while an
// Info line leaves no trace.
TEST_F(DiagLoggerTest, RecordsOnlyBreadcrumbsBeforeInitialisation) {
  logger.record(DiagLevel::Warn, "early", "before start");
  logger.record(DiagLevel::Info, "early", "info is no breadcrumb");
  EXPECT_EQ(breadcrumbs, std::vector<std::string>{"[WARN] [early] before start"});
  EXPECT_FALSE(logger.initialized());
  EXPECT_FALSE(std::filesystem::exists(diag_dir()));
  EXPECT_EQ(logger.snapshot(100, false, false), DiagnosticLogSnapshot{});
}

TEST_F(DiagLoggerTest, RestartDropsThePendingRunWithoutASummary) {
  start();
  // The first record is written and two repeats stay pending. The second start() forgets them, so
  // the file holds boot line, entry, boot line.
  for (int i = 0; i < 3; ++i) logger.record(DiagLevel::Warn, "x", "again");
  start();
  const auto got = entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "[WARN] [x] again");
  EXPECT_TRUE(got[2].starts_with(kBoot));
  EXPECT_EQ(shown().size(), 3u);  // read back from the file, nothing kept from before
}

TEST_F(DiagLoggerTest, CleansUpEvery200thLine) {
  start();  // the boot line is the first
  const auto stale = diag_dir() / "half-written.tmp";
  testing::write_file(stale, "x");
  // The boot line and these 198 make 199, so the next record triggers the clean-up. The messages
  // must differ, because folded repeats would not be written as lines of their own.
  for (int i = 0; i < 198; ++i) logger.record(DiagLevel::Info, "n", "line " + std::to_string(i));
  EXPECT_TRUE(std::filesystem::exists(stale));
  logger.record(DiagLevel::Info, "n", "the 200th");
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(DiagLoggerTest, DamagedStateDropsLinesButKeepsBreadcrumbs) {
  start();
  clock.fail_wall(true);
  // The exception from the clock does not leave record(); the logger marks itself damaged instead.
  // Repairing the clock afterwards does not lift that mark.
  logger.record(DiagLevel::Info, "x", "fails half-way");
  clock.fail_wall(false);
  ASSERT_TRUE(logger.damaged());
  const std::string before = testing::read_file(current()).value();

  logger.record(DiagLevel::Error, "x", "dropped");
  EXPECT_EQ(testing::read_file(current()), before);
  EXPECT_EQ(breadcrumbs.back(), "[ERROR] [x] dropped");
  EXPECT_EQ(logger.snapshot(100, false, false), DiagnosticLogSnapshot{});
  logger.clear();
  EXPECT_EQ(testing::read_file(current()), before);

  testing::TempDir other;
  // Neither clear() nor a new init() on another folder revives a damaged logger, so no log file
  // appears there.
  logger.init("wevi-remote", "0.1.9", other.path());
  EXPECT_FALSE(std::filesystem::exists(other.path() / "diagnostics" / "wevi-diag.log"));
  EXPECT_TRUE(logger.damaged());
}

}  // namespace
}  // namespace wevi_proto::diag
