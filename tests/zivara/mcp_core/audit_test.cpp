// The audit log: record forms, redaction, rotation at exactly 5 MiB, permissions, and
// many writers in threads and processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/mcp_core/audit.hpp"
#include "zivara/vault_stores/mcp_audit_tail.hpp"

namespace {

using namespace wevi_test::mcp_core;
using nlohmann::json;
namespace fs = std::filesystem;

// Parsing throws on a broken line, so a torn or interleaved record fails the test that reads it. A
// file that cannot be opened gives an empty list.
std::vector<json> lines_of(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

// Returns the nine permission bits, or 0 when stat fails. stat follows links, so a link reports
// the mode of its target.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Audit, RedactionOfSecretLookingValues) {
  // Secret-looking keys match whatever the case or spaces around them, and their value is replaced
  // whatever its type, even null. Near misses such as "tokens" and "tokenId" stay. A string
  // holding a bearer or enc:v1: mark is replaced whole under an ordinary key. The snapshot token
  // keys are exempt, but an object under one is still searched, so its inner "token" is hidden.
  const json in = json::parse(R"({
    "password": {"a": 1}, "note": "Bearer abc", "list": ["x enc:v1:abcd y"], "snapshot_token": "snap_1_aaaaaaaaaaaa",
    "host_pin": 1234, "api-token": "t", "X_SECRET": [1], " Authorization ": {"k": "v"}, "credentials": null,
    "tokens": "keep", "pinned": "keep", "passcode": "keep", "tokenId": "keep", "pw": "keep",
    "next_snapshot_token": {"token": "inner"}, "nested": {"bearer": 1, "ok": "bearer x"}})");
  const json out = mc::redact_sensitive_audit_value(in);
  const json want = json::parse(R"({
    "password": "[REDACTED]", "note": "[REDACTED]", "list": ["[REDACTED]"], "snapshot_token": "snap_1_aaaaaaaaaaaa",
    "host_pin": "[REDACTED]", "api-token": "[REDACTED]", "X_SECRET": "[REDACTED]", " Authorization ": "[REDACTED]",
    "credentials": "[REDACTED]", "tokens": "keep", "pinned": "keep", "passcode": "keep", "tokenId": "keep",
    "pw": "keep", "next_snapshot_token": {"token": "[REDACTED]"}, "nested": {"bearer": "[REDACTED]", "ok": "[REDACTED]"}})");
  EXPECT_EQ(out, want);
  // Keys are written in byte order: the space (0x20) precedes X (0x58), which precedes a (0x61).
  EXPECT_TRUE(out.dump().starts_with(R"({" Authorization ":"[REDACTED]","X_SECRET":"[REDACTED]","api-token")"));
}

TEST(Audit, RecordsOfToolCallsAndHumanActions) {
  wevi_test::TempDir dir;
  auto e = engine_on(dir.path());
  // A failure without an error code: the summary falls back to EXECUTION_FAILED while the
  // error_code field stays null.
  e->append_tool_call_audit("wevi_fs_delete", std::nullopt, std::nullopt,
                            {false, std::nullopt, mc::IdemDeliveryState::NotDelivered, false});
  e->append_tool_call_audit("wevi_scroll", "h1", "wevi_scroll:k",
                            {true, std::nullopt, mc::IdemDeliveryState::Acked, false});
  e->append_tool_call_audit("wevi_exec_command", "h1", std::nullopt,
                            {false, "SESSION_LOST", mc::IdemDeliveryState::Indeterminate, true});
  e->ui_set_human_pause("h1", true);
  const auto lines = lines_of(dir.path() / "mcp_audit.jsonl");
  // The rows are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["summary"], "ok=false code=EXECUTION_FAILED dirty=false");
  EXPECT_TRUE(lines[0]["error_code"].is_null());
  EXPECT_TRUE(lines[0]["host_id"].is_null());
  EXPECT_EQ(lines[0]["delivery_state"], "not_delivered");
  // The summary spells the state Acked, while the delivery_state field uses lower case with
  // underscores.
  EXPECT_EQ(lines[1]["summary"], "ok=true state=Acked");
  EXPECT_EQ(lines[1]["idem_key"], "wevi_scroll:k");
  EXPECT_EQ(lines[2]["summary"], "ok=false code=SESSION_LOST dirty=true");
  EXPECT_EQ(lines[3]["op"], "ui_set_human_pause");
  EXPECT_EQ(lines[3]["tool"], "ui_set_human_pause");
  EXPECT_EQ(lines[3]["summary"], R"({"paused":true})");
  EXPECT_EQ(lines[3]["delivery_state"], "acked");
  EXPECT_EQ(lines[3]["ok"], true);
  // The time is stored under two names that must hold the same value.
  EXPECT_EQ(lines[3]["ts"], lines[3]["ts_ms"]);
  // Pins the number of members, so adding a field to the record shows up here.
  EXPECT_EQ(lines[3].size(), 11u);
  // Keys in byte order on the line itself.
  const auto text = *wevi_test::read_file(dir.path() / "mcp_audit.jsonl");
  EXPECT_TRUE(text.starts_with(R"({"delivery_state":"not_delivered","dirty":false,"error_code":null,"host_id":null,)"));
  EXPECT_EQ(mode_of(dir.path() / "mcp_audit.jsonl"), 0600u);
  // A global pause and the lock.
  e->ui_set_human_pause("*", true);
  e->ui_set_allow_agent_operate(false);
  // The whole file is read again; the four earlier records come first, so the new ones are at 4
  // and 5.
  const auto more = lines_of(dir.path() / "mcp_audit.jsonl");
  EXPECT_EQ(more[4]["summary"], R"({"global":true,"paused":true})");
  // The "*" that means all hosts is logged as __global__, not as a host called "*".
  EXPECT_EQ(more[4]["host_id"], "__global__");
  EXPECT_EQ(more[5]["summary"], R"({"allow":false})");
  EXPECT_TRUE(more[5]["host_id"].is_null());
  // A secret in a human action's arguments never reaches the summary.
  e->append_audit("op", std::nullopt, json{{"pin", "123456"}, {"v", std::string(400, 'x')}});
  const auto last = lines_of(dir.path() / "mcp_audit.jsonl").back();
  // The redacted arguments would take 427 characters: 25 before the x run, 400 of x and 2 to
  // close. They are cut to 300, so the summary is no longer valid JSON and is compared by its
  // start. Redaction has to come before the cut.
  EXPECT_EQ(last["summary"].get<std::string>().size(), 300u);
  EXPECT_TRUE(last["summary"].get<std::string>().starts_with(R"({"pin":"[REDACTED]")"));
}

TEST(Audit, NoDataDirectoryWritesNothing) {
  wevi_test::TempDir cwd;
  const fs::path before = fs::current_path();
  // An empty directory joined with a file name gives a relative path, so a stray write would land
  // in this empty directory and be seen.
  fs::current_path(cwd.path());
  auto e = engine_on({});
  e->append_audit("op", std::nullopt, json::object());
  e->ui_set_human_pause("*", true);
  mc::write_mcp_audit_record({}, json{{"a", 1}});
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary directory goes away.
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  // The pause itself still takes effect when there is nowhere to log it.
  EXPECT_TRUE(e->global_paused());
}

TEST(Audit, RotatesOnlyPastFiveMebibytes) {
  wevi_test::TempDir dir;
  const fs::path log = dir.path() / "mcp_audit.jsonl";
  const fs::path old = dir.path() / "mcp_audit.jsonl.1";
  const json record{{"n", 1}};
  // The record {"n":1} is 7 bytes, and its newline makes 8.
  const std::size_t line = record.dump().size() + 1;
  wevi_test::write_file(old, "older generation\n");
  // Leaves room for exactly one record: limit - 8 + 8 lands on the limit.
  wevi_test::write_file(log, std::string(mc::kMcpAuditMaxBytes - line, 'x'));
  mc::write_mcp_audit_record(dir.path(), record);
  // Reaching the limit exactly does not rotate, so the older generation is still in place.
  EXPECT_EQ(fs::file_size(log), mc::kMcpAuditMaxBytes);
  EXPECT_EQ(*wevi_test::read_file(old), "older generation\n");
  // This record would end at limit + 8, so the full log replaces the older generation and the
  // record starts a new live file.
  mc::write_mcp_audit_record(dir.path(), record);
  EXPECT_EQ(fs::file_size(old), mc::kMcpAuditMaxBytes);
  EXPECT_EQ(*wevi_test::read_file(log), record.dump() + "\n");
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(mode_of(log), 0600u);
  // Rotation when the live file is missing appends to a new one.
  fs::remove(log);
  mc::write_mcp_audit_record(dir.path(), record);
  EXPECT_EQ(*wevi_test::read_file(log), record.dump() + "\n");
}

// The log is never appended through a symbolic link in its place, and the link's target
// keeps its mode: a small target (appended to) and one past the limit (rotated aside).
TEST(Audit, ALinkInTheLogsPlaceIsNotFollowed) {
  // Four bytes take the append path; a target already at the limit takes the rotation path.
  for (const std::size_t target_size : {std::size_t{4}, std::size_t{mc::kMcpAuditMaxBytes}}) {
    SCOPED_TRACE(target_size);
    wevi_test::TempDir dir;
    wevi_test::TempDir elsewhere;
    const std::string kept(target_size, 'k');
    wevi_test::write_file(elsewhere / "target", kept);
    // Set explicitly so the umask plays no part, and so that tightening the mode to 0600 through
    // the link would be noticed.
    ASSERT_EQ(::chmod((elsewhere / "target").c_str(), 0644), 0);
    fs::create_symlink(elsewhere / "target", dir.path() / "mcp_audit.jsonl");
    mc::write_mcp_audit_record(dir.path(), json{{"n", 1}});
    EXPECT_EQ(*wevi_test::read_file(elsewhere / "target"), kept);
    EXPECT_EQ(mode_of(elsewhere / "target"), 0644u);
  }
}

TEST(Audit, ThreadsAndAProcessLoseNoLine) {
  wevi_test::TempDir dir;
  constexpr int kPerWriter = 2'000;
  auto record = [](int writer, int i) {
    return json{{"w", writer}, {"i", i}, {"pad", std::string(8, 'p')}, {"token", "hidden"}};
  };
  // The fork comes before any thread starts: a child of a multithreaded process may inherit locks
  // held by threads that do not exist in it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writer 99 cannot clash with the threads' 0 to 31. The child leaves through _exit, so
    // destructors and the test framework's reporting do not run a second time.
    for (int i = 0; i < kPerWriter; ++i) mc::write_mcp_audit_record(dir.path(), record(99, i));
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < 32; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) mc::write_mcp_audit_record(dir.path(), record(w, i));
    });
  // Threads and child must both be finished before the log is read, or lines still being written
  // would look lost.
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 33 x 2,000 lines of about 60 bytes stay below 5 MiB: all in the live file.
  ASSERT_FALSE(fs::exists(dir.path() / "mcp_audit.jsonl.1"));
  std::map<int, std::set<int>> seen;
  std::map<int, int> last;
  for (const auto& l : lines_of(dir.path() / "mcp_audit.jsonl")) {
    const int w = l["w"], i = l["i"];
    EXPECT_EQ(l["token"], "[REDACTED]");
    // insert reports false for a number already seen, so a record written twice fails as well.
    EXPECT_TRUE(seen[w].insert(i).second);
    // Each writer's own lines stay in order.
    EXPECT_TRUE(!last.contains(w) || last[w] < i);
    last[w] = i;
  }
  // The 32 threads and the child process make 33 writers.
  ASSERT_EQ(seen.size(), 33u);
  for (const auto& [w, is] : seen) EXPECT_EQ(is.size(), static_cast<std::size_t>(kPerWriter)) << w;
  // The vault's tail reader reads them newest first.
  const auto tail = wevi_zivara::vault::read_mcp_audit_tail(dir.path(), 200);
  // The log holds 33 x 2,000 = 66,000 lines and the reader returns no more than the 200 asked for.
  ASSERT_EQ(tail.size(), 200u);
  const auto lines = lines_of(dir.path() / "mcp_audit.jsonl");
  EXPECT_EQ(tail.front(), lines.back());
  EXPECT_EQ(tail.back(), lines[lines.size() - 200]);
}

TEST(Audit, HostInference) {
  wevi_test::TempDir dir;
  auto host = std::make_shared<TestHost>(dir.path());
  auto e = mc::McpAdapterEngine::create(host);
  struct Case {
    json args;
    json result;
    std::optional<std::string> want;
  };
  // Names are trimmed and blanks count as absent. A host_id that is present but unusable is not
  // replaced by addr: with 5 the answer comes from the result, and with blanks and no result there
  // is none.
  const std::vector<Case> cases = {
      {{{"host_id", "  h1 "}}, nullptr, "h1"},
      {{{"addr", "10.0.0.1:7"}}, nullptr, "10.0.0.1:7"},
      {{{"host_id", 5}, {"addr", "a"}}, {{"host_id", "from-result"}}, "from-result"},
      {{{"host_id", "  "}, {"addr", "a"}}, nullptr, std::nullopt},
      {json::object(), {{"host_id", ""}}, std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(e->infer_audit_host_id(k.args, k.result.is_null() ? nullptr : &k.result), k.want) << k.args;
  // Bound after the table has run, because the last bound host is the fallback when neither
  // arguments nor result name one; binding earlier would fill the rows that expect nothing.
  e->mark_host_bound(" last ");
  EXPECT_EQ(e->infer_audit_host_id(json::object(), nullptr), "last");
}

}  // namespace
