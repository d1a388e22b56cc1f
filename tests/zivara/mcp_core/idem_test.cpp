// The idempotency store on a manual clock, the argument digest and the tool lists.
#include <gtest/gtest.h>

#include <thread>

#include "support/mcp_literal_digest.hpp"
#include "zivara/mcp_core/idem.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using nlohmann::json;
using State = mc::IdemDeliveryState;

mc::ArgsDigest digest_of(std::string_view s) { return mc::compute_canonical_args_digest("t", json(s)); }

template <class T>
bool is(const mc::IdemClaimOutcome& o) {
  return std::holds_alternative<T>(o);
}

class IdemStoreTest : public testing::Test {
 protected:
  std::uint64_t now() const { return clock_.unix_millis(); }
  // Claims `key` and finishes it with `state`.
  void finished(const std::string& key, State state, bool dirty, json result, const mc::ArgsDigest& d) {
    auto o = store_.claim(key, d, now());
    ASSERT_TRUE(is<mc::IdemClaimed>(o));
    std::get<mc::IdemClaimed>(o).guard.finish(state, dirty, std::move(result));
  }
  wevi_zivara::rt::ManualClock clock_;
  mc::McpIdemStore store_{clock_};
  const mc::ArgsDigest a_ = digest_of("a");
  const mc::ArgsDigest b_ = digest_of("b");
};

TEST_F(IdemStoreTest, RepeatsByFinalState) {
  finished("k:acked", State::Acked, false, json{{"ok", true}, {"n", 1}}, a_);
  finished("k:delivered", State::Delivered, false, json{{"v", 2}}, a_);
  finished("k:indet", State::Indeterminate, true, nullptr, a_);
  finished("k:notdel", State::NotDelivered, false, json{{"v", 3}}, a_);

  auto r = store_.claim("k:acked", a_, now());
  ASSERT_TRUE(is<mc::IdemReplay>(r));
  EXPECT_EQ(std::get<mc::IdemReplay>(r).result, (json{{"ok", true}, {"n", 1}}));
  EXPECT_TRUE(is<mc::IdemReplay>(store_.claim("k:delivered", a_, now())));
  for (int i = 0; i < 3; ++i) {
    auto o = store_.claim("k:indet", a_, now());
    ASSERT_TRUE(is<mc::IdemIndeterminate>(o));
    EXPECT_TRUE(std::get<mc::IdemIndeterminate>(o).dirty);
  }
  // Another digest is a conflict in every state.
  for (const char* k : {"k:acked", "k:delivered", "k:indet", "k:notdel"})
    EXPECT_TRUE(is<mc::IdemConflict>(store_.claim(k, b_, now()))) << k;
  // Not delivered: claimed again, in place; the stored result is gone.
  auto again = store_.claim("k:notdel", a_, now());
  ASSERT_TRUE(is<mc::IdemClaimed>(again));
  EXPECT_TRUE(is<mc::IdemInFlight>(store_.claim("k:notdel", a_, now())));
  EXPECT_TRUE(is<mc::IdemConflict>(store_.claim("k:notdel", b_, now())));
  std::get<mc::IdemClaimed>(again).guard.finish(State::Acked, false, json{{"v", 4}});
  auto replay = store_.claim("k:notdel", a_, now());
  ASSERT_TRUE(is<mc::IdemReplay>(replay));
  EXPECT_EQ(std::get<mc::IdemReplay>(replay).result, (json{{"v", 4}}));
  EXPECT_EQ(store_.size(), 4u);
}

TEST_F(IdemStoreTest, FinishedEntriesAreForgottenAfterFiveMinutes) {
  finished("k", State::Delivered, false, json{{"v", 1}}, a_);
  auto in_flight = store_.claim("running", a_, now());
  clock_.advance(std::chrono::milliseconds(300'000));
  EXPECT_TRUE(is<mc::IdemReplay>(store_.claim("k", a_, now())));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(is<mc::IdemClaimed>(store_.claim("k", b_, now())));
  // An in-flight entry is never pruned by age.
  EXPECT_TRUE(is<mc::IdemInFlight>(store_.claim("running", a_, now())));
  // A change dated in the future counts as age 0.
  finished("future", State::Acked, false, nullptr, a_);
  EXPECT_TRUE(is<mc::IdemReplay>(store_.claim("future", a_, now() - 1'000'000)));
}

TEST_F(IdemStoreTest, CapacityEvictsOldestFinishedThenOldest) {
  finished("done", State::Acked, false, nullptr, a_);
  std::vector<mc::IdemClaimGuard> guards;
  for (int i = 0; i < 127; ++i) {
    auto o = store_.claim("k" + std::to_string(i), a_, now());
    guards.push_back(std::move(std::get<mc::IdemClaimed>(o).guard));
  }
  ASSERT_EQ(store_.size(), 128u);
  // The finished one goes first.
  auto n1 = store_.claim("new1", a_, now());
  ASSERT_TRUE(is<mc::IdemClaimed>(n1));
  EXPECT_TRUE(is<mc::IdemClaimed>(store_.claim("done", b_, now())));  // forgotten: no conflict
  // All in flight now: the oldest ("k0") goes; its finalisation changes nothing.
  EXPECT_EQ(store_.size(), 128u);
  auto n2 = store_.claim("new2", a_, now());
  ASSERT_TRUE(is<mc::IdemClaimed>(n2));
  EXPECT_EQ(store_.size(), 128u);
  guards.front().finish(State::Acked, false, json{{"v", 1}});
  EXPECT_TRUE(is<mc::IdemClaimed>(store_.claim("k0", b_, now())));
}

TEST_F(IdemStoreTest, AbandonedGuardLeavesIndeterminateDirty) {
  {
    auto o = store_.claim("k", a_, now());
  }
  auto o = store_.claim("k", a_, now());
  ASSERT_TRUE(is<mc::IdemIndeterminate>(o));
  EXPECT_TRUE(std::get<mc::IdemIndeterminate>(o).dirty);
}

TEST_F(IdemStoreTest, StoredCopiesDropPicturesAndHugeResults) {
  finished("img", State::Acked, false, json{{"mime_type", "image/png"}, {"image_base64", "AAAA"}, {"w", 1}}, a_);
  auto r = store_.claim("img", a_, now());
  EXPECT_EQ(std::get<mc::IdemReplay>(r).result, (json{{"w", 1}}));
  finished("big", State::Delivered, false, json{{"stdout", std::string(300 * 1024, 'x')}}, a_);
  auto big = store_.claim("big", a_, now());
  EXPECT_EQ(std::get<mc::IdemReplay>(big).result, (json{{"ok", true}, {"replayed_result_elided", true}}));
}

TEST_F(IdemStoreTest, ConcurrentClaimsOfOneKeyGiveOneClaim) {
  std::atomic<int> claimed{0}, in_flight{0}, other{0};
  std::vector<std::optional<mc::IdemClaimGuard>> guards(32);
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      auto o = store_.claim("same", a_, now());
      if (auto* c = std::get_if<mc::IdemClaimed>(&o)) {
        ++claimed;
        guards[i].emplace(std::move(c->guard));
      } else if (is<mc::IdemInFlight>(o)) {
        ++in_flight;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(in_flight.load(), 31);
  EXPECT_EQ(other.load(), 0);
}

TEST(ArgsDigest, CanonicalFormAndItsDigest) {
  const json a = json::parse(R"({"path":"/tmp/x","idem_key":"one","opts":{"z":1,"a":[1,{"idem_key":2}]}})");
  const json b = json::parse(R"({"opts":{"a":[1,{"idem_key":2}],"z":1},"idem_key":"two","path":"/tmp/x"})");
  const json c = json::parse(R"({"opts":{"a":[1,{"idem_key":3}],"z":1},"path":"/tmp/x"})");
  const json d = json::parse(R"({"opts":{"a":[1,{"idem_key":2}],"z":1.0},"path":"/tmp/x"})");
  EXPECT_EQ(mc::canonicalize_json_without_idem_at_depth(a, 0).dump(),
            R"({"opts":{"a":[1,{"idem_key":2}],"z":1},"path":"/tmp/x"})");
  EXPECT_EQ(mc::compute_canonical_args_digest("wevi_fs_stat", a), mc::compute_canonical_args_digest("wevi_fs_stat", b));
  EXPECT_NE(mc::compute_canonical_args_digest("wevi_fs_stat", a), mc::compute_canonical_args_digest("wevi_fs_stat", c));
  EXPECT_NE(mc::compute_canonical_args_digest("wevi_fs_stat", a), mc::compute_canonical_args_digest("wevi_fs_stat", d));
  EXPECT_NE(mc::compute_canonical_args_digest("wevi_fs_stat", a), mc::compute_canonical_args_digest("wevi_fs_list", a));
  // Hashing while writing gives the literal algorithm's digest, large values included.
  std::string content;
  while (content.size() < 300'000) content += "line \"quoted\" \\ é ≈ \x01 text\n";
  for (const json& v :
       {a, b, c, d, json::parse(R"({"idem_key":"only"})"), json::object(), json::array({1, "x"}), json(nullptr),
        json::parse(R"({"a":[0.1,-5,1e300,18446744073709551615,true,null,"\u007f\u001f/\b\f\r\t"]})"),
        json{{"content", content}, {"idem_key", "k"}, {"path", "a.txt"}}})
    EXPECT_EQ(mc::compute_canonical_args_digest("wevi_fs_write_text", v),
              wevi_test::literal_args_digest("wevi_fs_write_text", v))
        << v.dump().substr(0, 80);
  // Known value: SHA-256 of "t:{}".
  const auto empty = mc::compute_canonical_args_digest("t", json::object());
  EXPECT_EQ(empty, wevi_test::literal_args_digest("t", json::object()));
  EXPECT_EQ(empty[0], 0x14);
  EXPECT_EQ(empty[31], 0xee);
}

TEST(ToolLists, MutatingAndSensitiveNames) {
  EXPECT_TRUE(mc::is_mutating_mcp_tool("wevi_exec_command"));
  EXPECT_TRUE(mc::is_mutating_mcp_tool("wevi_system_act"));
  EXPECT_FALSE(mc::is_mutating_mcp_tool("wevi_tunnel_list"));
  EXPECT_FALSE(mc::is_mutating_mcp_tool("wevi_fs_read_text"));
  EXPECT_FALSE(mc::is_mutating_mcp_tool("WEVI_EXEC_COMMAND"));
  EXPECT_FALSE(mc::is_mutating_mcp_tool("wevi_exec_command "));
  EXPECT_TRUE(mc::is_sensitive_or_mutating_mcp_tool("wevi_fs_read_text"));
  EXPECT_TRUE(mc::is_sensitive_or_mutating_mcp_tool("wevi_scroll"));
  EXPECT_FALSE(mc::is_sensitive_or_mutating_mcp_tool("wevi_connect"));
  EXPECT_FALSE(mc::is_sensitive_or_mutating_mcp_tool("nope"));
}

}  // namespace
