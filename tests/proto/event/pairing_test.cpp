// The controller's pairing of messages with waiting requests, and what the
// unsolicited ones change in its picture of the host.
#include <gtest/gtest.h>

#include "proto/event/pairing.hpp"

namespace wevi_proto::event {
namespace {

struct Step {
  std::string text;
  std::optional<std::uint64_t> completes;
  std::size_t still_waiting;
};

void run(std::initializer_list<std::uint64_t> waiting, const std::vector<Step>& steps) {
  ReplyPairing p;
  for (auto id : waiting) p.wait(id);
  for (const auto& s : steps) {
    const Routed r = p.route(s.text);
    EXPECT_EQ(r.completes, s.completes) << s.text;
    EXPECT_EQ(p.waiting(), s.still_waiting) << s.text;
  }
}

const std::string kOk = R"("event":"action_ok","data":{"action":"a","detail":"d"})";

TEST(ReplyPairing, NumberedRepliesCompleteTheirRequest) {
  run({3, 4}, {
                  {"{" + kOk + ",\"req_id\":4}", 4, 1},
                  {"{" + kOk + ",\"req_id\":4}", std::nullopt, 1},   // already answered: stray
                  {"{" + kOk + ",\"req_id\":99}", std::nullopt, 1},  // stray number
                  {"{" + kOk + ",\"req_id\":3}", 3, 0},
              });
  run({0, UINT64_MAX},
      {{"{" + kOk + ",\"req_id\":0}", 0, 1}, {"{" + kOk + ",\"req_id\":18446744073709551615}", UINT64_MAX, 0}});
}

TEST(ReplyPairing, UnusableNumbersCountAsNone) {
  for (std::string_view id : {"-1", "1.5", "1e3", "\"5\"", "null", "18446744073709551616"}) {
    ReplyPairing p;
    p.wait(5);
    p.wait(6);
    const Routed r = p.route("{" + kOk + ",\"req_id\":" + std::string(id) + "}");
    EXPECT_EQ(r.number, std::nullopt) << id;
    EXPECT_EQ(r.completes, std::nullopt) << id;  // two waiting: an unnumbered event completes neither
  }
}

TEST(ReplyPairing, ProgressBelowOneHundredKeepsWaiting) {
  const auto progress = [](int pct, std::optional<int> id) {
    std::string t =
        R"({"event":"app_launch_progress","data":{"target_id":"","package_name":"","stage":"s","progress_pct":)" +
        std::to_string(pct) + "}";
    if (id) t += ",\"req_id\":" + std::to_string(*id);
    return t + "}";
  };
  run({9}, {{progress(35, 9), std::nullopt, 1}, {progress(99, 9), std::nullopt, 1}, {progress(100, 9), 9, 0}});
  run({9}, {{progress(35, std::nullopt), std::nullopt, 1}, {progress(255, std::nullopt), 9, 0}});
}

TEST(ReplyPairing, UnnumberedEvents) {
  const std::string targets = R"({"event":"targets_snapshot","data":{"targets":[]}})";
  const std::string clip = R"({"event":"clipboard_data","data":{"target_id":"","text":"x"}})";
  const std::string err = R"({"event":"error","data":{"code":"c","message":"m"}})";
  // Notifications never complete a call, even with one waiting.
  run({1}, {{targets, std::nullopt, 1}, {clip, std::nullopt, 1}});
  // Another event completes the single waiting request...
  run({1}, {{err, 1, 0}});
  // ...but not one of two.
  run({1, 2}, {{err, std::nullopt, 2}});
  // An unreadable text completes nothing: the request runs into its time-out.
  run({1},
      {{R"({"event":"action_ok","data":{"action":"a"},"req_id":1})", std::nullopt, 1}, {"not json", std::nullopt, 1}});
  ReplyPairing p;
  p.wait(1);
  EXPECT_FALSE(p.route("{\"event\":\"error\"").message);
  p.forget(1);
  EXPECT_EQ(p.route("{" + kOk + ",\"req_id\":1}").completes, std::nullopt);  // timed out earlier
}

TEST(HostMirror, NotificationsUpdateTheirCaches) {
  HostMirror mirror;
  ReplyPairing p;
  p.wait(1);
  auto feed = [&](const std::string& text) {
    const Routed r = p.route(text);
    ASSERT_TRUE(r.message) << text;
    mirror.apply(*r.message, r.number.has_value());
    EXPECT_EQ(r.completes, std::nullopt) << text;
  };
  ZivaraTargetSummary target;
  target.id = "display-0";
  feed(WrpRpcMessage(WrpRpcMessage::TargetsSnapshot{{target}}).to_text());
  ASSERT_EQ(mirror.targets.size(), 1u);
  EXPECT_EQ(mirror.targets[0].id, "display-0");

  feed(R"({"event":"clipboard_data","data":{"target_id":"","text":"one"}})");
  feed(R"({"event":"clipboard_data","data":{"target_id":"","text":"one"}})");  // unchanged: no new number
  EXPECT_EQ(mirror.pushed_clipboard_seq, 1u);
  feed(R"({"event":"clipboard_data","data":{"target_id":"t-1","text":"two"}})");
  EXPECT_EQ(mirror.pushed_clipboard_seq, 2u);
  EXPECT_EQ(mirror.pushed_clipboard_since(1), std::make_pair(std::uint64_t{2}, std::string("two")));
  EXPECT_EQ(mirror.pushed_clipboard_since(2), std::nullopt);

  feed(R"({"event":"terminals_snapshot","data":{"target_id":"host","sessions":[]}})");
  feed(R"({"event":"terminal_exited","data":{"target_id":"host","term_id":"t","term_num":4,"reason":"terminated"}})");
  EXPECT_EQ(mirror.terminals_changes, 2u);
  ASSERT_TRUE(mirror.exits.contains(4));
  EXPECT_EQ(mirror.exits[4].reason, "terminated");
  EXPECT_EQ(mirror.exits[4].exit_code, std::nullopt);
  EXPECT_EQ(p.waiting(), 1u);

  // A numbered clipboard reply is an answer, not a push.
  const Routed reply = p.route(R"({"data":{"target_id":"d","text":"three"},"event":"clipboard_data","req_id":1})");
  ASSERT_TRUE(reply.message);
  mirror.apply(*reply.message, true);
  EXPECT_EQ(reply.completes, 1u);
  EXPECT_EQ(mirror.pushed_clipboard, "two");

  // The host's code stays with its text, once.
  mirror.apply(WrpRpcMessage{WrpRpcMessage::SessionKicked{"any", "bye"}}, false);
  EXPECT_EQ(mirror.kicked_reason, "any: bye");
  mirror.apply(WrpRpcMessage{WrpRpcMessage::SessionKicked{"any", "any: bye"}}, false);
  EXPECT_EQ(mirror.kicked_reason, "any: bye");
  mirror.apply(WrpRpcMessage{WrpRpcMessage::SessionKicked{"", "bye"}}, false);
  EXPECT_EQ(mirror.kicked_reason, "bye");
}

TEST(LoopbackReceiveBuffers, OverflowFailsTheTunnelInsteadOfLeavingAHole) {
  LoopbackReceiveBuffers b;
  const std::vector<std::uint8_t> half(kLoopbackReceiveLimit / 2, 1);
  b.append("t", half);
  b.append("t", half);
  b.append("u", std::vector<std::uint8_t>{7});
  auto full = b.take("t");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kLoopbackReceiveLimit);
  EXPECT_EQ(b.take("t")->size(), 0u);  // taken
  b.append("t", half);
  b.append("t", half);
  b.append("t", std::vector<std::uint8_t>{1});  // one byte too many
  b.append("t", std::vector<std::uint8_t>{2});  // and nothing after it is kept either
  auto failed = b.take("t");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("overflow"), std::string::npos);
  EXPECT_EQ(*b.take("u"), std::vector<std::uint8_t>{7});
}

}  // namespace
}  // namespace wevi_proto::event
