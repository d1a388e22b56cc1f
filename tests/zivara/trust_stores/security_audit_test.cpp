#include <gtest/gtest.h>

#include <fmt/format.h>

#include "proto/json/record.hpp"
#include "zivara/trust_stores/security_audit.hpp"
#include "zivara/vault/fork_race.hpp"
#include "zivara/vault_stores/store_test_util.hpp"

namespace e2ee = wevi_zivara::e2ee;
using e2ee::SecurityAuditRecord;
using wevi_test::file_text;
using wevi_test::write_file;

namespace {

class SecurityAudit : public ::testing::Test {
 protected:
  std::filesystem::path log() const { return dir / "security_audit.jsonl"; }
  std::filesystem::path rotated() const { return dir / "security_audit.jsonl.1"; }

  wevi_test::TempDir dir;
  wevi_zivara::rt::ManualClock clock;
};

TEST_F(SecurityAudit, AppendsOneCompactLinePerRecord) {
  e2ee::append_security_audit_record(dir.path(), "  auth_failed ", " wrps_7 ", "client=Phone pin=1234", clock);
  e2ee::append_security_audit_record(dir.path(), "trusted_cleared", "", std::nullopt, clock);
  const std::uint64_t ts = clock.unix_millis();
  EXPECT_EQ(file_text(log()),
            fmt::format("{{\"ts_ms\":{0},\"event\":\"auth_failed\",\"session_id\":\"wrps_7\",\"detail\":\"client=Phone "
                        "pin=[REDACTED]\"}}\n{{\"ts_ms\":{0},\"event\":\"trusted_cleared\",\"session_id\":\"\"}}\n",
                        ts));
  EXPECT_EQ(wevi_test::file_mode(log()), 0600u);
}

// A log of ours that group or others could read is closed to them; one in the log's place
// that is a link is never appended through.
TEST_F(SecurityAudit, ExistingLogIsClosedToOthersAndNeverFollowed) {
  write_file(log(), "");
  std::filesystem::permissions(log(), std::filesystem::perms(0640));
  e2ee::append_security_audit_record(dir.path(), "e", "", std::nullopt, clock);
  EXPECT_EQ(wevi_test::file_mode(log()), 0600u);
  EXPECT_NE(file_text(log()).find("\"event\":\"e\""), std::string::npos);

  std::filesystem::remove(log());
  wevi_test::TempDir elsewhere;
  write_file(elsewhere / "target", "kept");
  std::filesystem::create_symlink(elsewhere / "target", log());
  e2ee::append_security_audit_record(dir.path(), "e", "", std::nullopt, clock);
  EXPECT_EQ(file_text(elsewhere / "target"), "kept");
}

TEST_F(SecurityAudit, RotatesOnceTheLogHasReachedTwoMebibytes) {
  for (std::uint64_t size : {e2ee::kSecurityAuditRotateBytes - 1, e2ee::kSecurityAuditRotateBytes}) {
    wevi_test::TempDir d;
    const std::string filler(size, '\n');
    write_file(d / "security_audit.jsonl", filler);
    write_file(d / "security_audit.jsonl.1", "older generation");
    e2ee::append_security_audit_record(d.path(), "e", "s", std::nullopt, clock);
    const std::string record =
        fmt::format("{{\"ts_ms\":{},\"event\":\"e\",\"session_id\":\"s\"}}\n", clock.unix_millis());
    if (size < e2ee::kSecurityAuditRotateBytes) {
      EXPECT_EQ(file_text(d / "security_audit.jsonl"), filler + record) << "appended below the threshold";
      EXPECT_EQ(file_text(d / "security_audit.jsonl.1"), "older generation");
    } else {
      EXPECT_EQ(file_text(d / "security_audit.jsonl"), record) << "first line of a new file";
      EXPECT_EQ(file_text(d / "security_audit.jsonl.1"), filler);
    }
  }
}

TEST_F(SecurityAudit, ConcurrentAppendersRotateOnceAndLoseNothing) {
  const std::string full(e2ee::kSecurityAuditRotateBytes, '\n');
  constexpr int kWriters = 6;
  for (int round = 0; round < 5; ++round) {
    write_file(log(), full);
    std::filesystem::remove(rotated());
    auto results = wevi_test::race_in_children(kWriters, [&] {
      e2ee::append_security_audit_record(dir.path(), "e", std::to_string(::getpid()), std::nullopt);
      return std::string("ok");
    });
    ASSERT_EQ(results, std::vector<std::string>(kWriters, "ok"));
    EXPECT_EQ(file_text(rotated()), full) << "the full generation was moved aside exactly once";
    EXPECT_EQ(e2ee::read_recent_security_audit_records(dir.path(), 100).size(), std::size_t{kWriters});
  }
}

TEST_F(SecurityAudit, ReadsNewestFirstWithinTheLimit) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text += wevi_proto::json::write_text(SecurityAuditRecord{static_cast<std::uint64_t>(i), "e", "", std::nullopt});
    text += i % 2 ? "\r\n" : "\n";
    if (i % 100 == 0) text += "\n   \nnot json\n";
  }
  write_file(log(), text);
  struct Case {
    std::size_t limit;
    std::size_t count;
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{1000, 500}}) {
    auto records = e2ee::read_recent_security_audit_records(dir.path(), c.limit);
    ASSERT_EQ(records.size(), c.count) << c.limit;
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].ts_ms, 599 - i);
  }
}

TEST_F(SecurityAudit, SkipsACutLastLineAndSortsByTime) {
  const auto line = [](std::uint64_t ts, std::string detail) {
    return wevi_proto::json::write_text(SecurityAuditRecord{ts, "e", "", detail}) + "\n";
  };
  write_file(log(), line(20, "b") + line(30, "c") + line(10, "a") + R"({"ts_ms":40,"event":"e","sess)");
  auto records = e2ee::read_recent_security_audit_records(dir.path(), 10);
  std::vector<std::string> details;
  for (const auto& r : records) details.push_back(r.detail.value_or("-"));
  EXPECT_EQ(details, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(e2ee::read_recent_security_audit_records(dir / "missing", 10).empty());
}

}  // namespace
