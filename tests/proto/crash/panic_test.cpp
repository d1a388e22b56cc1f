// What the panic hook writes, and component failures the process survives.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "proto/crash/hooks.hpp"
#include "proto/crash/panic.hpp"
#include "repeated.hpp"
#include "support/temp_files.hpp"

namespace wevi_proto::crash {
namespace {

using crash_test::repeated;

// These tests call the record-building functions directly, without a real crash, and check what
// they keep. Captured texts go through scrubbing and length limits on their way into a record; a
// component failure goes one step further and is stored as a pending report that must read back
// equal to the returned one. The last test covers the opposite path, where a clean exit deletes
// the process's own files.
TEST(PanicRecord, KindCodeAndCutsOfTheCapturedTexts) {
  const auto r = panic_record_from(repeated("\u00e9", 5000), "/home/alice/src/a.cpp:12:0",
                                   repeated("#0 frame at /home/alice/x.cpp:1\n", 400), 7, 99);
  EXPECT_EQ(r.crash_kind, kPanicKind);
  EXPECT_EQ(r.signal_or_code, "panic!");
  // The limit counts characters: 1024 of the two-byte letters are kept, which is 2048 bytes.
  EXPECT_EQ(r.error_summary, repeated("\u00e9", 1024));
  EXPECT_EQ(r.location, "/home/<USER>/src/a.cpp:12:0");
  ASSERT_TRUE(r.backtrace_scrubbed);
  EXPECT_EQ(r.backtrace_scrubbed->size(), kBacktraceChars);
  EXPECT_TRUE(r.backtrace_scrubbed->starts_with("#0 frame at /home/<USER>/x.cpp:1\n"));
  EXPECT_EQ(r.uptime_secs, 7u);
  EXPECT_EQ(r.occurred_at_ms, 99u);
}

TEST(PanicRecord, WithoutATextTheFixedSummaryStands) {
  const auto r = panic_record_from(std::nullopt, std::nullopt, "", 0, 0);
  EXPECT_EQ(r.error_summary, kPanicFallbackSummary);
  EXPECT_FALSE(r.location);
  EXPECT_EQ(r.backtrace_scrubbed, "");
}

TEST(PanicRecord, TheTextOfTheErrorInFlight) {
  // Outside a catch block no exception is in flight, so there is no text to return.
  EXPECT_FALSE(current_exception_text());
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    EXPECT_EQ(current_exception_text(), "disk on fire");
  }
  try {
    throw 42;
  } catch (...) {
    // An int carries no message. The result is then empty, and panic_record_from falls back to its
    // fixed summary when it is given no text.
    EXPECT_FALSE(current_exception_text());
  }
  try {
    throw std::string("plain text");
  } catch (...) {
    EXPECT_EQ(current_exception_text(), "plain text");
  }
}

TEST(ComponentCrash, WritesAScrubbedPendingReportAtOnce) {
  wevi_test::TempDir dir;
  const auto r = record_component_crash(
      dir.path(), "wevi-remote", "0.1.8", "webview_fatal", std::string_view("unhandled_frontend_error"),
      "TypeError at /home/alice/app.js " + repeated("x", 2000), std::string_view("at f (/home/alice/app.js:1:2)"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->crash_kind, "webview_fatal");
  EXPECT_EQ(r->signal_or_code, "unhandled_frontend_error");
  // The message is longer than the limit and ASCII, so the cut one has exactly kSummaryChars
  // bytes.
  EXPECT_EQ(r->error_summary.size(), kSummaryChars);
  EXPECT_TRUE(r->error_summary.starts_with("TypeError at /home/<USER>/app.js xxx"));
  EXPECT_EQ(r->backtrace_scrubbed, "at f (/home/<USER>/app.js:1:2)");
  EXPECT_FALSE(r->location);
  // This test process has no hooks installed: no breadcrumbs, no uptime.
  EXPECT_TRUE(r->breadcrumbs_scrubbed.empty());
  EXPECT_EQ(r->uptime_secs, 0u);
  const auto file = pending_path(crash_guard_folder(dir.path()), r->report_id);
  EXPECT_EQ(r->pending_file_path, file.string());
  // The returned report already names its own file, so the stored copy and the returned one can be
  // compared whole, path included.
  EXPECT_EQ(read_pending_report(wevi_test::file_text(file)), r);
}

TEST(CleanExit, RemovesWhicheverOfTheThreeFilesThisProcessLeft) {
  wevi_test::TempDir dir;
  const auto folder = crash_guard_folder(dir.path());
  std::filesystem::create_directories(folder);
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The neighbouring id gives a file of the same kind in the same folder, so a removal that
  // matched by name pattern instead of by process id would be noticed.
  const auto other = marker_path(folder, self + 1);
  for (const auto& p :
       {marker_path(folder, self), panic_record_path(folder, self), signal_note_path(folder, self), other})
    wevi_test::write_file(p, "x");
  mark_clean_process_exit(dir.path());
  for (const auto& p : {marker_path(folder, self), panic_record_path(folder, self), signal_note_path(folder, self)})
    EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::exists(other)) << "another process's marker stays";
  mark_clean_process_exit(dir.path());  // nothing left to remove: no failure either
}

}  // namespace
}  // namespace wevi_proto::crash
