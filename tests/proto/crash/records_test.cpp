// The crash guard's records: key order and presence in both JSON forms, the
// indented file form byte for byte, and the reading rules.
#include <string>
#include <vector>

#include "proto/crash/records.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::crash {
namespace {

// Builds crash records, writes them to JSON and compares the text exactly, then reads text back
// and compares the values. One report has its optional members set and the other leaves them out,
// and both go through the compact and the indented writer, so a change of key order or of an
// omission rule shows up here. The marker, the panic record and the environment are checked the
// same way, along with inputs their readers must refuse. The last test fixes the file names built
// from a process id or a report id.
LocalCrashPendingReport full_report() {
  LocalCrashPendingReport r;
  r.report_id = "cr_0123456789abcdef";
  r.product = "wevi-remote";
  r.app_version = "0.1.8.0065";
  r.crash_kind = "panic";
  r.signal_or_code = "panic!";
  r.error_summary = "boom";
  r.location = "src/a.cpp:12:0";
  r.backtrace_scrubbed = "#0 f";
  r.uptime_secs = 7;
  r.occurred_at_ms = 1700000000000;
  r.breadcrumbs_scrubbed = {"[+0s] a", "[+1s] b"};
  r.env_preview = {"linux", "linux", "x86_64", std::nullopt, 16, std::nullopt, "en_US"};
  r.pending_file_path = "/tmp/crash_guard/pending_cr_0123456789abcdef.json";
  return r;
}

// Leaves the signal, location, backtrace and file path unset, which takes the thirteen keys down
// to nine. The uptime, the time and the breadcrumbs are not set here either, yet their keys are
// still written, because they are plain members and not optionals.
LocalCrashPendingReport bare_report() {
  LocalCrashPendingReport r;
  r.report_id = "cr_0000000000000000";
  r.product = "wevi-remote";
  r.app_version = "0.1.8";
  r.crash_kind = "abnormal_exit";
  r.error_summary = "x";
  r.env_preview = {"linux", "linux", "x86_64", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return r;
}

// Works on compact text only: a key is recognised by the character directly before its quote, so a
// blank or line break there would hide it. Nested keys, such as those of env_preview, sit at depth
// 2 and are not collected.
std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  // The compact text of a flat object's top level: keys follow '{' or ',' at depth 1.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that an escaped quote does not end the string early.
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      // Depth 1 means a bracket has already been passed, so i - 1 is a valid index. In
      // {"a":"b","c":1} the quotes of a and c follow '{' and ',', while that of b follows ':' and
      // is handled as a string value.
      if (depth == 1 && (text[i - 1] == '{' || text[i - 1] == ',')) {
        const auto end = text.find('"', i + 1);
        keys.push_back(text.substr(i + 1, end - i - 1));
        // Moves to the key's closing quote; the loop's increment then goes on to the colon, so
        // that quote is not taken for the start of a string.
        i = end;
        continue;
      }
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return keys;
}

TEST(PendingReport, WritesThirteenKeysInOrderWhenEverythingIsThereAndNineWhenNothingIs) {
  struct Row {
    LocalCrashPendingReport report;
    std::vector<std::string> keys;
  };
  const std::vector<Row> rows{
      {full_report(),
       {"report_id", "product", "app_version", "crash_kind", "signal_or_code", "error_summary", "location",
        "backtrace_scrubbed", "uptime_secs", "occurred_at_ms", "breadcrumbs_scrubbed", "env_preview",
        "pending_file_path"}},
      {bare_report(),
       {"report_id", "product", "app_version", "crash_kind", "error_summary", "uptime_secs", "occurred_at_ms",
        "breadcrumbs_scrubbed", "env_preview"}},
  };
  // The compact form (the UI's) and the indented one (the file's, checked byte for byte
  // below) keep the same order and omissions.
  for (const auto& row : rows) EXPECT_EQ(keys_in_order(json::write_text(row.report)), row.keys);
}

TEST(PendingReport, IndentedFormIsByteForByteTheFileForm) {
  const std::string expected = R"({
  "report_id": "cr_0123456789abcdef",
  "product": "wevi-remote",
  "app_version": "0.1.8.0065",
  "crash_kind": "panic",
  "signal_or_code": "panic!",
  "error_summary": "boom",
  "location": "src/a.cpp:12:0",
  "backtrace_scrubbed": "#0 f",
  "uptime_secs": 7,
  "occurred_at_ms": 1700000000000,
  "breadcrumbs_scrubbed": [
    "[+0s] a",
    "[+1s] b"
  ],
  "env_preview": {
    "os_platform": "linux",
    "os_version": "linux",
    "cpu_arch": "x86_64",
    "memory_gb": 16,
    "locale": "en_US"
  },
  "pending_file_path": "/tmp/crash_guard/pending_cr_0123456789abcdef.json"
})";
  EXPECT_EQ(pending_report_bytes(full_report()), expected);
  const std::string bare = pending_report_bytes(bare_report());
  // The comma and newline after the brackets show that an empty list stays on one line and is
  // still followed by env_preview.
  EXPECT_NE(bare.find("\"breadcrumbs_scrubbed\": [],\n"), std::string::npos) << bare;
  EXPECT_FALSE(bare.ends_with("\n"));
  EXPECT_EQ(read_pending_report(pending_report_bytes(full_report())), full_report());
}

TEST(PendingReport, ReadingRules) {
  const std::string env = R"("env_preview":{"os_platform":"linux","os_version":"linux","cpu_arch":"x86_64"})";
  // Ends in a comma so that further members can be appended, and has no breadcrumbs, which must
  // then read as an empty list.
  const std::string base = R"({"report_id":"cr_1","product":"p","app_version":"v","crash_kind":"k",)"
                           R"("error_summary":"s","uptime_secs":1,"occurred_at_ms":2,)";
  // A null signal reads as none, and the report then goes to the UI without the key.
  auto with_null = read_pending_report(base + R"("signal_or_code":null,)" + env + "}");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->signal_or_code);
  EXPECT_TRUE(with_null->breadcrumbs_scrubbed.empty());
  EXPECT_EQ(json::write_text(*with_null).find("signal_or_code"), std::string::npos);
  // Unknown keys are skipped; without env_preview the report is unreadable.
  EXPECT_TRUE(read_pending_report(base + R"("extra":[1,{"a":2}],)" + env + "}"));
  // Dropping the trailing comma keeps the text valid JSON, so the refusal comes from the missing
  // env_preview and not from a syntax error.
  EXPECT_FALSE(read_pending_report(base.substr(0, base.size() - 1) + "}"));
  EXPECT_FALSE(read_pending_report("{not json"));
}

TEST(Marker, EmptyBreadcrumbsAreWrittenAndAMissingListReadsAsEmpty) {
  const ActiveSessionMarker m{4242, "wevi-remote", "0.1.8", 1700000000000, {}};
  EXPECT_EQ(
      marker_bytes(m),
      R"({"pid":4242,"product":"wevi-remote","app_version":"0.1.8","started_at_ms":1700000000000,"breadcrumbs":[]})");
  EXPECT_EQ(read_marker(R"({"pid":4242,"product":"wevi-remote","app_version":"0.1.8","started_at_ms":1700000000000})"),
            m);
  // Trailing blanks (the padding of a rewritten marker) are taken.
  EXPECT_EQ(read_marker(marker_bytes(m) + std::string(300, ' ')), m);
  // 4294967296 is 2^32, one more than 32 bits can hold; the reader must refuse it rather than wrap
  // it round to process id 0.
  EXPECT_FALSE(read_marker(R"({"pid":4294967296,"product":"p","app_version":"v","started_at_ms":0})"));
  EXPECT_FALSE(read_marker(R"({"product":"p","app_version":"v","started_at_ms":0})"));
  EXPECT_FALSE(read_marker(""));
}

TEST(PanicRecord, AllSevenKeysAreWrittenAndNullOptionalsReadAsAbsent) {
  // Unlike the pending report, this record writes its unset optionals as null. The reader takes a
  // null and a missing key alike, so both texts below give the same record.
  const CapturedPanicRecord r{"panic", std::nullopt, "boom", std::nullopt, std::nullopt, 3, 9};
  EXPECT_EQ(panic_record_bytes(r),
            R"({"crash_kind":"panic","signal_or_code":null,"error_summary":"boom","location":null,)"
            R"("backtrace_scrubbed":null,"uptime_secs":3,"occurred_at_ms":9})");
  EXPECT_EQ(read_panic_record(panic_record_bytes(r)), r);
  EXPECT_EQ(read_panic_record(R"({"crash_kind":"panic","error_summary":"boom","uptime_secs":3,"occurred_at_ms":9})"),
            r);
  EXPECT_FALSE(read_panic_record(R"({"crash_kind":"panic","uptime_secs":3,"occurred_at_ms":9})"));
}

TEST(Environment, AbsentMembersAreLeftOutAndTheReaderNamesWhatIsWrong) {
  const CrashEnvironmentMetadata env{"linux",      "linux",      "x86_64",    std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::write_text(env), R"({"os_platform":"linux","os_version":"linux","cpu_arch":"x86_64"})");
  auto missing = json::read_text<CrashEnvironmentMetadata>(R"({"os_platform":"linux","os_version":"linux"})");
  ASSERT_FALSE(missing);
  // Searches for a part of the message, so the reader may add further detail around it.
  EXPECT_NE(missing.error().message.find("missing field `cpu_arch`"), std::string::npos) << missing.error().message;
  auto wrong = json::read_text<CrashEnvironmentMetadata>("5");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("struct CrashEnvironmentMetadata"), std::string::npos) << wrong.error().message;
}

TEST(Files, NamesFollowTheProcessIdAndTheReportId) {
  const std::filesystem::path folder = crash_guard_folder("/data");
  EXPECT_EQ(folder, "/data/crash_guard");
  EXPECT_EQ(marker_path(folder, 77), "/data/crash_guard/active_77.json");
  EXPECT_EQ(panic_record_path(folder, 77), "/data/crash_guard/crash_77.json");
  EXPECT_EQ(signal_note_path(folder, 77), "/data/crash_guard/signal_77.txt");
  EXPECT_EQ(pending_path(folder, "cr_00"), "/data/crash_guard/pending_cr_00.json");
  // The byte 0xFF cannot occur in UTF-8, so it comes out as U+FFFD, the three bytes EF BF BD, and
  // the path can still be put into JSON.
  EXPECT_EQ(path_text(std::filesystem::path("/a/\xff/b")), "/a/\xEF\xBF\xBD/b");
}

}  // namespace
}  // namespace wevi_proto::crash
