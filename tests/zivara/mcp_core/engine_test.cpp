// Modes, leases and gates on a manual clock; the human controls; the policy file shared
// by engines of one data directory, also across processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace {

using namespace wevi_test::mcp_core;
using mc::McpControlHolder;
using mc::McpControlMode;
using nlohmann::json;
using namespace std::chrono_literals;

// gtest builds a fresh fixture for each test, so hosts, leases and switches set in one test do not
// reach the next. Members are initialised in declaration order: e_ is built from dir_ and clock_,
// so it has to stay below them, and it is released before them.
class GateTest : public testing::Test {
 protected:
  // An empty string stands for a pass, so one expected column in a table covers both outcomes.
  // error() is read on the refused branch, where it exists.
  std::string code_of(const mc::McpGateResult& r) { return r ? "" : r.error().code; }
  std::string message_of(const mc::McpGateResult& r) { return r ? "" : r.error().message; }
  wevi_test::TempDir dir_;
  wevi_zivara::rt::ManualClock clock_;
  std::shared_ptr<mc::McpAdapterEngine> e_ = engine_on(dir_.path(), clock_);
};

TEST_F(GateTest, ModeParsingAndTriadJson) {
  // Surrounding whitespace is trimmed before the comparison, but case counts and the whole
  // remaining text has to match: "operate now" and "background," are refused although they begin
  // with a mode name.
  EXPECT_EQ(mc::parse_mcp_control_mode(" operate\n"), McpControlMode::Operate);
  EXPECT_EQ(mc::parse_mcp_control_mode("view"), McpControlMode::View);
  for (const char* bad : {"Operate", "OPERATE", "", "operate now", "background,"})
    EXPECT_FALSE(mc::parse_mcp_control_mode(bad).has_value()) << bad;
  // A host without an entry reads as default values with the epoch at 1, the number from which
  // later epoch checks count.
  const auto t = e_->effective_triad_and_lease("never-named", false).first;
  EXPECT_EQ(t.to_json(), (json{{"epoch", 1}, {"holder", "none"}, {"mode", "view"}, {"paused", false}}));
  EXPECT_TRUE(e_->ui_list_control_states().empty()) << "reading a triad creates no entry";
}

TEST_F(GateTest, GatesByModeAndPause) {
  struct Case {
    std::optional<McpControlMode> mode;  // none: never set
    bool paused;
    std::string not_paused, operate, background;
  };
  // After the pause flag come the codes expected from the pause gate, from both operate gates and
  // from the background gate. Background mode satisfies the last of these but not operate. A pause
  // outranks the mode: the final row is in operate mode and is still refused by each gate.
  const std::vector<Case> cases = {
      {std::nullopt, false, "", "MODE_VIEW_ONLY", "MODE_VIEW_ONLY"},
      {McpControlMode::View, false, "", "MODE_VIEW_ONLY", "MODE_VIEW_ONLY"},
      {McpControlMode::Background, false, "", "MODE_BACKGROUND_NO_GUI", ""},
      {McpControlMode::Operate, false, "", "", ""},
      {McpControlMode::Operate, true, "PAUSED_BY_HUMAN", "PAUSED_BY_HUMAN", "PAUSED_BY_HUMAN"},
  };
  // Hosts are named after their row, h0 to h4. The message checks below the loop address h0, h2
  // and h4 directly, so inserting or reordering rows changes what those checks look at.
  int n = 0;
  for (const auto& k : cases) {
    const std::string host = "h" + std::to_string(n++);
    if (k.mode) {
      ASSERT_TRUE(e_->apply_control_mode_and_lease(host, *k.mode, std::nullopt, std::nullopt));
    }
    // The pause has to follow the mode change, because a paused host refuses one and the ASSERT
    // above would fail.
    if (k.paused) e_->ui_set_human_pause(host, true);
    EXPECT_EQ(code_of(e_->require_not_paused(host)), k.not_paused) << host;
    EXPECT_EQ(code_of(e_->require_operate_mode(host)), k.operate) << host;
    // The step gate shares its codes with the plain operate gate. The two differ in how they treat
    // a lease, which LeasesClampSlideAndFallBack covers.
    EXPECT_EQ(code_of(e_->require_operate_mode_active_step(host)), k.operate) << host;
    EXPECT_EQ(code_of(e_->require_background_or_operate_mode(host)), k.background) << host;
  }
  EXPECT_EQ(message_of(e_->require_operate_mode("h0")),
            "session is currently in 'view' mode; call wevi_set_mode with mode='operate' first");
  EXPECT_EQ(message_of(e_->require_background_or_operate_mode("h0")),
            "session is currently in 'view' mode; call wevi_set_mode with mode='background' (or mode='operate') first");
  // One code, PAUSED_BY_HUMAN, carries different texts depending on the gate: the pause gate
  // speaks of access, the operate gate of operation and of waiting for a resume.
  EXPECT_EQ(message_of(e_->require_not_paused("h4")), "human user paused AI access on this host");
  EXPECT_EQ(message_of(e_->require_operate_mode("h4")),
            "human user paused AI operation on this host; wait for human resume in Wevi Zivara UI");
  // A mode refusal happens before any work is done, so it is reported neither as retryable nor as
  // dirty. h2 is the background host.
  const auto err = e_->require_operate_mode("h2").error();
  EXPECT_FALSE(err.retryable);
  EXPECT_FALSE(err.dirty);
  EXPECT_FALSE(err.details.has_value());
  // A paused host refuses a mode change; nothing changes.
  auto r = e_->apply_control_mode_and_lease("h4", McpControlMode::View, std::nullopt, std::nullopt);
  EXPECT_EQ(message_of(r), "session is paused by human user; wait for human resume in Wevi Zivara UI");
  EXPECT_EQ(e_->effective_triad_and_lease("h4", false).first.mode, McpControlMode::Operate);
}

TEST_F(GateTest, LeasesClampSlideAndFallBack) {
  struct Clamp {
    std::uint64_t ttl;
    std::optional<std::uint64_t> stored;
  };
  // A ttl is clamped to the range 100 ms to 86'400'000 ms, which is 24 hours, while 0 means no
  // lease at all. The rows share one host, so the last one also shows that a ttl of 0 removes the
  // long lease stored just before it.
  for (const auto& k : {Clamp{50, 100}, Clamp{100'000'000, 86'400'000}, Clamp{0, std::nullopt}}) {
    auto t = e_->apply_control_mode_and_lease("h", McpControlMode::Operate, k.ttl, std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->mode_lease_remaining_ms, k.stored) << k.ttl;
  }
  // View with a ttl stores no lease.
  auto v = e_->apply_control_mode_and_lease("v", McpControlMode::View, 5'000, std::nullopt);
  ASSERT_TRUE(v);
  // Without a lease the triad's JSON leaves the key out. The rows of ui_list_control_states differ
  // here: they keep the key with a null value.
  EXPECT_FALSE(v->to_json().contains("mode_lease_remaining_ms"));

  // Background fallback: after expiry mode background, holder agent.
  ASSERT_TRUE(e_->apply_control_mode_and_lease("b", McpControlMode::Operate, 1'000, McpControlMode::Background));
  EXPECT_EQ(e_->effective_triad_and_lease("b", false).first.fallback_mode, McpControlMode::Background);
  // The lease is over once exactly its ttl has passed: at 1'000 of 1'000 ms the mode is already
  // the fallback. No read comes between this step and the gate, so the gate has to notice the
  // expiry itself.
  clock_.advance(1'000ms);
  EXPECT_EQ(code_of(e_->require_operate_mode("b")), "MODE_BACKGROUND_NO_GUI");
  auto b = e_->require_background_or_operate_mode("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->holder, McpControlHolder::Agent);
  // The fallback mode has no lease of its own, so background stays until something else changes
  // it.
  EXPECT_FALSE(b->mode_lease_remaining_ms);

  // Sliding: calls 30 s apart keep a 60 s lease; the step gate and the pause gate do not.
  ASSERT_TRUE(e_->apply_control_mode_and_lease("s", McpControlMode::Operate, 60'000, std::nullopt));
  // Ten steps of 30 s make 300 s, five times the lease. It survives because every passing
  // require_operate_mode sets the remaining time back to 60 s.
  for (int i = 0; i < 10; ++i) {
    clock_.advance(30s);
    ASSERT_TRUE(e_->require_operate_mode("s")) << i;
  }
  EXPECT_EQ(e_->effective_triad_and_lease("s", false).second, 60'000u);
  // The last renewal was at the end of the loop. Here 30 s are left and both gates pass; after the
  // next 30 s nothing is left. Had either gate renewed the lease, 30 s would remain and the check
  // after the second step would still see operate mode.
  clock_.advance(30s);
  ASSERT_TRUE(e_->require_operate_mode_active_step("s"));
  ASSERT_TRUE(e_->require_not_paused("s"));
  clock_.advance(30s);
  EXPECT_EQ(code_of(e_->require_operate_mode_active_step("s")), "MODE_VIEW_ONLY");
  // No fallback was named for this host, so expiry leads to view mode, which has no holder.
  EXPECT_EQ(e_->effective_triad_and_lease("s", false).first.holder, McpControlHolder::None);

  // Expiry while paused: the mode falls back, the holder stays human.
  ASSERT_TRUE(e_->apply_control_mode_and_lease("p", McpControlMode::Operate, 1'000, McpControlMode::Background));
  // A pause does not stop the lease clock: the 1 s lease runs out during the 2 s that follow,
  // although the host is paused throughout.
  e_->ui_set_human_pause("p", true);
  clock_.advance(2s);
  auto p = e_->effective_triad_and_lease("p", false).first;
  EXPECT_EQ(p.mode, McpControlMode::Background);
  EXPECT_EQ(p.holder, McpControlHolder::Human);
  // Resumed: holder agent (background).
  EXPECT_EQ(e_->ui_set_human_pause("p", false).holder, McpControlHolder::Agent);
}

TEST_F(GateTest, PerCallLease) {
  struct Case {
    json args;
    std::string code;
  };
  // A known mode other than background or operate, and a misspelt one, are argument errors. An
  // empty string or a value that is not a string counts as no lease_mode, so the stored mode
  // decides. The rows share one host: if the first two had stored their lease, the later
  // MODE_VIEW_ONLY rows would pass.
  const std::vector<Case> cases = {
      {{{"lease_mode", "operate"}}, ""},
      {{{"lease_mode", " background "}}, ""},
      {{{"lease_mode", "view"}}, "INVALID_ARGUMENT"},
      {{{"lease_mode", "Operate"}}, "INVALID_ARGUMENT"},
      {{{"lease_mode", ""}}, "MODE_VIEW_ONLY"},
      {{{"lease_mode", 1}}, "MODE_VIEW_ONLY"},
      {json::object(), "MODE_VIEW_ONLY"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(code_of(e_->require_background_or_operate_with_call_lease("h", k.args)), k.code) << k.args;
  // The text quotes the value after trimming, so the blanks around view do not appear in it.
  EXPECT_EQ(message_of(e_->require_background_or_operate_with_call_lease("h", {{"lease_mode", " view "}})),
            "lease_mode must be 'background' or 'operate', got 'view'");
  auto t = e_->require_background_or_operate_with_call_lease("h", {{"lease_mode", "operate"}});
  ASSERT_TRUE(t);
  // The returned triad describes this one call: it reports operate mode with the agent as holder
  // although the stored mode is still view.
  EXPECT_EQ(t->mode, McpControlMode::Operate);
  EXPECT_EQ(t->holder, McpControlHolder::Agent);
  // Nothing was stored.
  EXPECT_EQ(e_->effective_triad_and_lease("h", false).first.mode, McpControlMode::View);
  // An existing lease does not slide under a per-call lease.
  ASSERT_TRUE(e_->apply_control_mode_and_lease("l", McpControlMode::Background, 10'000, std::nullopt));
  clock_.advance(4s);
  ASSERT_TRUE(e_->require_background_or_operate_with_call_lease("l", {{"lease_mode", "operate"}}));
  // 10'000 ms less the 4 s that passed leaves 6'000. A renewal by the call would have shown 10'000
  // here.
  EXPECT_EQ(e_->effective_triad_and_lease("l", false).second, 6'000u);
  e_->ui_set_human_pause("h", true);
  EXPECT_EQ(message_of(e_->require_background_or_operate_with_call_lease("h", {{"lease_mode", "operate"}})),
            "human user paused AI access on this host");
  // The pause is lifted first so that the lock alone decides the next answer. The lock yields
  // PERM_VIEW_ONLY, not MODE_VIEW_ONLY, since asking for another mode would not help.
  e_->ui_set_human_pause("h", false);
  e_->ui_set_allow_agent_operate(false);
  EXPECT_EQ(code_of(e_->require_background_or_operate_with_call_lease("h", {{"lease_mode", "operate"}})),
            "PERM_VIEW_ONLY");
}

TEST_F(GateTest, ViewOnlyLockAndGlobalPause) {
  ASSERT_TRUE(e_->apply_control_mode_and_lease("a", McpControlMode::Operate, 60'000, std::nullopt));
  ASSERT_TRUE(e_->apply_control_mode_and_lease("b", McpControlMode::Operate, std::nullopt, std::nullopt));
  e_->ui_set_human_pause("b", true);
  // Read before the lock is set, because dropping the host to view raises its epoch by one.
  const auto epoch_a = e_->effective_triad_and_lease("a", false).first.epoch;
  e_->ui_set_allow_agent_operate(false);
  auto a = e_->effective_triad_and_lease("a", false).first;
  EXPECT_EQ(a.mode, McpControlMode::View);
  EXPECT_EQ(a.holder, McpControlHolder::None);
  EXPECT_FALSE(a.mode_lease_remaining_ms);
  EXPECT_EQ(a.epoch, epoch_a + 1);
  auto b = e_->effective_triad_and_lease("b", false).first;
  // The lock takes the mode away from a paused host too, but leaves its pause alone, so the holder
  // remains human and not none.
  EXPECT_EQ(b.mode, McpControlMode::View);
  EXPECT_TRUE(b.paused);
  EXPECT_EQ(b.holder, McpControlHolder::Human);
  // Under the lock: view passes, elevation fails before the fallback check.
  EXPECT_TRUE(e_->apply_control_mode_and_lease("c", McpControlMode::View, std::nullopt, std::nullopt));
  // Operate is not a valid fallback, so this call is wrong in two ways and the code tells which
  // check ran first. The same call after unlocking gets INVALID_ARGUMENT.
  EXPECT_EQ(
      code_of(e_->apply_control_mode_and_lease("c", McpControlMode::Operate, std::nullopt, McpControlMode::Operate)),
      "PERM_VIEW_ONLY");
  e_->ui_set_allow_agent_operate(true);
  EXPECT_EQ(
      code_of(e_->apply_control_mode_and_lease("c", McpControlMode::Operate, std::nullopt, McpControlMode::Operate)),
      "INVALID_ARGUMENT");

  // Global pause: every gate refuses, a mode change gets the global message.
  e_->ui_set_human_pause("a", true);
  // A blank host id addresses the global pause, as do the empty string, "*" and "__global__" used
  // elsewhere in these tests.
  const auto global = e_->ui_set_human_pause("  ", true);
  EXPECT_TRUE(global.paused);
  EXPECT_EQ(global.holder, McpControlHolder::Human);
  // The host has no pause of its own and asks merely for view, yet the global pause refuses even
  // that.
  EXPECT_EQ(message_of(e_->apply_control_mode_and_lease("fresh", McpControlMode::View, std::nullopt, std::nullopt)),
            "all MCP sessions are globally paused by human user; wait for human resume in Wevi Zivara UI");
  EXPECT_EQ(code_of(e_->require_not_paused("fresh")), "PAUSED_BY_HUMAN");
  // The global row comes first, ahead of the hosts that already have entries.
  EXPECT_EQ(e_->ui_list_control_states().front()["host_id"], "__global__");
  // A global resume keeps a host's own pause.
  e_->ui_set_human_pause("*", false);
  EXPECT_TRUE(e_->effective_triad_and_lease("a", false).first.paused);
  EXPECT_FALSE(e_->effective_triad_and_lease("fresh", false).first.paused);
}

TEST_F(GateTest, HostPauseOutlivesGlobalResume) {
  ASSERT_TRUE(e_->apply_control_mode_and_lease("a", McpControlMode::Operate, std::nullopt, std::nullopt));
  // Three changes follow this reading: the host's pause, the global pause and the global resume.
  // Each raises the epoch by one, even though the host stays paused through the last two, hence
  // epoch + 3 below.
  const auto epoch = e_->effective_triad_and_lease("a", false).first.epoch;
  e_->ui_set_human_pause("a", true);
  e_->ui_set_human_pause("__global__", true);
  e_->ui_set_human_pause("__global__", false);
  auto a = e_->effective_triad_and_lease("a", false).first;
  EXPECT_TRUE(a.paused);
  EXPECT_EQ(a.holder, McpControlHolder::Human);
  EXPECT_EQ(a.epoch, epoch + 3);
  a = e_->ui_set_human_pause("a", false);
  EXPECT_FALSE(a.paused);
  // The mode was kept during both pauses, so lifting the host's own pause gives control back to
  // the agent without a new mode change.
  EXPECT_EQ(a.holder, McpControlHolder::Agent);
  EXPECT_EQ(a.mode, McpControlMode::Operate);
  EXPECT_TRUE(e_->require_operate_mode("a"));
}

TEST_F(GateTest, ControlStatesAndReset) {
  e_->ui_set_human_pause("__global__", true);
  // The global entry is listed while the pause is on and disappears after the resume. Its epoch is
  // 2: the starting 1 plus one pause.
  auto rows = e_->ui_list_control_states();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (json{{"host_id", "__global__"},
                           {"mode", "view"},
                           {"mode_lease_remaining_ms", nullptr},
                           {"paused", true},
                           {"holder", "human"},
                           {"epoch", 2}}));
  e_->ui_set_human_pause("__global__", false);
  ASSERT_TRUE(e_->apply_control_mode_and_lease("x", McpControlMode::Background, 5'000, std::nullopt));
  // Sets the value behind last_bound_host, so that the check after the reset shows it being
  // cleared.
  e_->mark_host_bound("x");
  rows = e_->ui_list_control_states();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["host_id"], "x");
  EXPECT_EQ(rows[0]["mode_lease_remaining_ms"], 5'000);
  e_->ui_set_human_pause("*", true);
  // A reset drops host entries and the bound host but keeps a global pause set by the human. The
  // list is empty only after the resume and second reset below.
  e_->reset_all_sessions();
  rows = e_->ui_list_control_states();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["host_id"], "__global__");
  EXPECT_FALSE(e_->last_bound_host());
  e_->ui_set_human_pause("*", false);
  e_->reset_all_sessions();
  EXPECT_TRUE(e_->ui_list_control_states().empty());
  EXPECT_TRUE(e_->global_paused() == false && e_->allow_agent_operate());
}

// ---- the policy file

TEST(PolicyFile, StartsFromTheFileAndFailsClosed) {
  struct Case {
    std::string text;
    bool allow, paused;
  };
  // A key that is absent takes its permissive default, as in the first row. Text that cannot be
  // parsed, or a key of the wrong type, withdraws agent operation without switching the pause on.
  const std::vector<Case> cases = {
      {R"({"global_paused": true})", true, true},
      {R"({"global_paused": "yes"})", false, false},  // damaged: agents may not operate
      {"not json", false, false},
      {R"({"allow_agent_operate": false})", false, false},
  };
  for (const auto& k : cases) {
    wevi_test::TempDir dir;
    wevi_test::write_file(dir.path() / "mcp_policy.json", k.text);
    auto e = engine_on(dir.path());
    EXPECT_EQ(e->allow_agent_operate(), k.allow) << k.text;
    EXPECT_EQ(e->global_paused(), k.paused) << k.text;
    const auto rows = e->ui_list_control_states();
    EXPECT_EQ(rows.size(), k.paused ? 1u : 0u);
    if (k.paused) {
      EXPECT_EQ(rows[0]["holder"], "human");
    }
  }
  // A missing file is not treated like a damaged one: the engine starts with operation allowed and
  // no pause.
  wevi_test::TempDir none;
  auto e = engine_on(none.path());
  EXPECT_TRUE(e->allow_agent_operate());
  EXPECT_FALSE(e->global_paused());
  // Changing one switch writes the complete file, with the other two keys at their current values.
  // The comparison is exact, including the indentation, key order and lack of a final newline.
  e->ui_set_human_pause("", true);
  EXPECT_EQ(*wevi_test::read_file(none.path() / "mcp_policy.json"),
            "{\n  \"gateway_enabled\": true,\n  \"allow_agent_operate\": true,\n  \"global_paused\": true\n}");
}

TEST(PolicyFile, SwitchesOfOneEngineHoldAtTheOthersNextGate) {
  wevi_test::TempDir dir;
  auto a = engine_on(dir.path());
  auto b = engine_on(dir.path());
  // Modes and leases belong to the engine that set them; the policy file carries the switches.
  // Host h is therefore known to b alone, while a works the switches.
  ASSERT_TRUE(b->apply_control_mode_and_lease("h", McpControlMode::Operate, 60'000, std::nullopt));
  a->ui_set_human_pause("__global__", true);
  EXPECT_EQ(b->require_operate_mode("h").error().code, "PAUSED_BY_HUMAN");
  a->ui_set_human_pause("__global__", false);
  EXPECT_TRUE(b->require_operate_mode("h"));
  a->ui_set_allow_agent_operate(false);
  // The lock has already dropped h to view in b, so the gate reports the mode. Asking for operate
  // again reports the lock itself.
  EXPECT_EQ(b->require_operate_mode("h").error().code, "MODE_VIEW_ONLY");
  EXPECT_EQ(b->apply_control_mode_and_lease("h", McpControlMode::Operate, std::nullopt, std::nullopt).error().code,
            "PERM_VIEW_ONLY");
  // b's own change keeps a's lock: only its own key is written.
  b->ui_set_human_pause("*", true);
  EXPECT_EQ(wevi_zivara::vault::load_mcp_local_policy(dir.path()),
            (wevi_zivara::vault::PersistedMcpLocalPolicy{true, false, true}));
  EXPECT_TRUE(a->require_not_paused("h").error().code == "PAUSED_BY_HUMAN");
}

TEST(PolicyFile, ARewriteWithinTheSameSecondHoldsAtTheNextGate) {
  // Three texts of one size: stat shows the same size, inode and modification time.
  constexpr std::string_view kOpen =
      R"({"gateway_enabled": true, "allow_agent_operate": true, "global_paused": false})";
  // Every text has one false and two trues, which keeps the lengths equal; the gateway value makes
  // up for the changed pause value.
  constexpr std::string_view kPaused =
      R"({"gateway_enabled": false, "allow_agent_operate": true, "global_paused": true})";
  constexpr std::string_view kLocked =
      R"({"gateway_enabled": true, "allow_agent_operate": false, "global_paused": true})";
  wevi_test::TempDir dir;
  const auto path = dir.path() / "mcp_policy.json";
  wevi_test::write_file(path, kOpen);
  auto e = engine_on(dir.path());
  ASSERT_TRUE(e->apply_control_mode_and_lease("h", McpControlMode::Operate, std::nullopt, std::nullopt));
  ASSERT_TRUE(e->require_operate_mode("h"));
  struct Step {
    std::string_view text;
    std::string code;  // of the next gate; empty: it passes
  };
  // The second step passes, so a pause leaves the mode intact. The third text sets both pause and
  // lock, and the gate names the pause. The lock still drops h to view at that moment, so the last
  // step is refused with MODE_VIEW_ONLY although the file is open again.
  const std::vector<Step> steps = {
      {kPaused, "PAUSED_BY_HUMAN"}, {kOpen, ""}, {kLocked, "PAUSED_BY_HUMAN"}, {kOpen, "MODE_VIEW_ONLY"}};
  for (const auto& step : steps) {
    ASSERT_TRUE(wevi_test::rewrite_file_keeping_mtime(path, step.text));
    const auto gate = e->require_operate_mode("h");
    EXPECT_EQ(gate ? "" : gate.error().code, step.code) << step.text;
  }
}

void wait_child(pid_t pid) {
  int status = 0;
  // A failed ASSERT returns from this helper but not from the calling test, which goes on and is
  // marked as failed. The status check also catches a child ended by a signal.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(PolicyFile, ForkedEnginesShareSwitchesAndLoseNoKey) {
  wevi_test::TempDir dir;
  auto here = engine_on(dir.path());
  ASSERT_TRUE(here->apply_control_mode_and_lease("h", McpControlMode::Operate, std::nullopt, std::nullopt));
  // A pause set in another process holds at this engine's next gate.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child builds its own engine and leaves through _exit, so it neither returns into gtest nor
  // runs the destructor of dir, which the parent still uses.
  if (pid == 0) {
    engine_on(dir.path())->ui_set_human_pause("__global__", true);
    ::_exit(0);
  }
  wait_child(pid);
  EXPECT_EQ(here->require_operate_mode("h").error().code, "PAUSED_BY_HUMAN");
  here->ui_set_human_pause("*", false);

  // Two writers toggling different switches 500 times each: neither loses the other's.
  auto toggler = [&](bool pause) {
    // Built inside the child, so each writer has an engine of its own and they meet in the file
    // alone.
    auto e = engine_on(dir.path());
    for (int i = 0; i < 500; ++i) {
      const bool on = i % 2 == 0;
      if (pause)
        e->ui_set_human_pause("*", on);
      else
        e->ui_set_allow_agent_operate(!on);
    }
    // Last values: pause false (i = 499), allow true.
  };
  pid_t pauser = ::fork();
  ASSERT_GE(pauser, 0);
  if (pauser == 0) {
    toggler(true);
    ::_exit(0);
  }
  // Started before the first child is waited for, so that the two series of writes can overlap.
  pid_t locker = ::fork();
  ASSERT_GE(locker, 0);
  if (locker == 0) {
    toggler(false);
    ::_exit(0);
  }
  wait_child(pauser);
  wait_child(locker);
  // Both children have to be finished before the file is read. A writer that put back an old value
  // of the other's switch after that one's last write would leave a wrong value here.
  EXPECT_EQ(wevi_zivara::vault::load_mcp_local_policy(dir.path()),
            (wevi_zivara::vault::PersistedMcpLocalPolicy{true, true, false}));
  // And with the last writes the other way round.
  pauser = ::fork();
  if (pauser == 0) {
    auto e = engine_on(dir.path());
    // The last index, 499, is odd, so this series ends with the pause on, while the other ends
    // with operation disallowed.
    for (int i = 0; i < 500; ++i) e->ui_set_human_pause("*", i % 2 == 1);
    ::_exit(0);
  }
  locker = ::fork();
  if (locker == 0) {
    auto e = engine_on(dir.path());
    for (int i = 0; i < 500; ++i) e->ui_set_allow_agent_operate(i % 2 == 0);
    ::_exit(0);
  }
  wait_child(pauser);
  wait_child(locker);
  EXPECT_EQ(wevi_zivara::vault::load_mcp_local_policy(dir.path()),
            (wevi_zivara::vault::PersistedMcpLocalPolicy{true, false, true}));
  // This engine made neither change; it takes both from the file.
  EXPECT_EQ(here->require_not_paused("h").error().code, "PAUSED_BY_HUMAN");
  EXPECT_FALSE(here->allow_agent_operate());
}

}  // namespace
