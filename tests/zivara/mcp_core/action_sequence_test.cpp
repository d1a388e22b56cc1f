// `wevi_action_sequence` against a real client of our host session server over the host
// tests' fake backend, which records every input packet and key-combo request: refused
// batches send nothing, a mixed batch arrives packet for packet, a human pause from
// another thread stops a batch at its next step (or move) and the press is lifted, the
// hard time limit runs on the engine's clock, and a failing step ends the batch dirty.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gui_input_fixture.hpp"
#include "proto/key_chord/key_chord.hpp"
#include "zivara/mcp_core/action_sequence.hpp"
#include "zivara/mcp_core/gesture_queue.hpp"

namespace {

using namespace wevi_test::mcp_core;
using namespace std::chrono_literals;
using nlohmann::json;
using wevi_proto::wire::WrpInputPacket;
using wevi_test::host::eventually;
using Key = WrpInputPacket::HidKey;

json step(std::string kind, json members = json::object()) {
  members["kind"] = std::move(kind);
  return members;
}
// The refusal of arguments the tool's schema does not accept.
json by_schema(const std::string& field, const std::string& message) {
  return json{{"code", "INVALID_ARGUMENT"},
              {"details", {{"field", field}}},
              {"dirty", false},
              {"message", message},
              {"retryable", false}};
}

json refusal_of(const std::string& code, const std::string& message, bool dirty = false) {
  return json{{"code", code}, {"dirty", dirty}, {"message", message}, {"retryable", false}};
}
bool is_text(const WrpInputPacket& p, const std::string& text) {
  const auto* t = p.get<WrpInputPacket::TextCommit>();
  return t && t->text == text;
}

class ActionSequenceTest : public GuiInputFixture {
 protected:
  json sequence(json args) { return call("wevi_action_sequence", std::move(args)); }
  bool any_input(const std::function<bool(const WrpInputPacket&)>& f) {
    const auto in = backend_->inputs();
    return std::any_of(in.begin(), in.end(), f);
  }
};

TEST_F(ActionSequenceTest, RefusedBatchesSendNothing) {
  const std::string token = stored_token("display-0");
  const json nine = json::array({step("wait", {{"ms", 1}}), step("wait", {{"ms", 1}}), step("wait", {{"ms", 1}}),
                                 step("wait", {{"ms", 1}}), step("wait", {{"ms", 1}}), step("wait", {{"ms", 1}}),
                                 step("wait", {{"ms", 1}}), step("wait", {{"ms", 1}}), step("wait", {{"ms", 1}})});
  const std::string bad_chord = wevi_proto::key_chord::parse_key_chord("ctrl+nosuchkey", {}).error();
  ASSERT_FALSE(bad_chord.empty());
  const auto click = [&](json m) { return step("click", std::move(m)); };
  struct Case {
    std::string what;
    json args;
    json want;
  } cases[] = {
      {"steps not an array",
       {{"steps", json{{"kind", "wait"}}}},
       by_schema("steps", "argument 'steps' must be an array, not an object")},
      {"no steps",
       {{"steps", json::array()}},
       by_schema("steps", "argument 'steps' must hold at least 1 items, got 0")},
      {"nine steps, before the token",
       {{"steps", nine}, {"snapshot_token", "snap_0_000000000000"}},
       by_schema("steps", "argument 'steps' must hold at most 8 items, got 9")},
      {"a hold-open kind after three good steps",
       {{"steps",
         json::array({step("type", {{"text", "a"}}), step("key", {{"key", "escape"}}), step("wait"), step("down")})}},
       by_schema("steps[3].kind",
                 "argument 'steps[3].kind' must be one of \"click\", \"double_click\", \"drag\", \"scroll\", \"type\", "
                 "\"key\", \"wait\", got \"down\"")},
      {"no kind",
       {{"steps", json::array({json{{"x", 1}}})}},
       by_schema("steps[0].kind", "missing required argument 'steps[0].kind'")},
      {"kinds are case-sensitive",
       {{"steps", json::array({step("Click")})}},
       by_schema("steps[0].kind",
                 "argument 'steps[0].kind' must be one of \"click\", \"double_click\", \"drag\", \"scroll\", \"type\", "
                 "\"key\", \"wait\", got \"Click\"")},
      {"a scroll without a token",
       {{"steps", json::array({step("type"), step("scroll", {{"x", 1}, {"y", 1}})})}},
       refusal_of("SNAPSHOT_REQUIRED", "scroll steps inside wevi_action_sequence require snapshot_token")},
      {"a blank token is none",
       {{"steps", json::array({click({{"x", 1}, {"y", 1}})})}, {"snapshot_token", "   "}},
       refusal_of("SNAPSHOT_REQUIRED", "click steps inside wevi_action_sequence require snapshot_token")},
      {"a given token is checked even when no step needs it",
       {{"steps", json::array({step("wait")})}, {"snapshot_token", "snap_0_000000000000"}},
       refusal_of("SNAPSHOT_TOKEN_UNKNOWN",
                  "snapshot_token is unknown or expired (> 300s); call wevi_screen_capture first")},
      {"a click without x",
       {{"steps", json::array({click({{"y", 1}})})}, {"snapshot_token", token}},
       refusal_of("INVALID_ARGUMENT", "missing or non-finite numeric argument 'x'")},
      {"a drag without its end",
       {{"steps", json::array({step("drag", {{"x", 1}, {"y", 1}, {"to_x", 5}})})}, {"snapshot_token", token}},
       refusal_of("INVALID_ARGUMENT", "missing or non-finite numeric argument 'to_y'")},
      {"a point off the snapshot",
       {{"steps", json::array({step("wait"), click({{"x", 960}, {"y", 0}})})}, {"snapshot_token", token}},
       refusal_of("COORD_OUT_OF_BOUNDS", "coordinate (960, 0) falls outside snapshot bounds 960x540")},
      {"the batch's space applies to its steps",
       {{"steps", json::array({click({{"x", 1919}, {"y", 0}}), click({{"x", 1920}, {"y", 0}})})},
        {"snapshot_token", token},
        {"coord_space", "monitor"}},
       refusal_of("COORD_OUT_OF_BOUNDS",
                  "coordinate (1920, 0) falls outside monitor bounds 1920x1080 (coord_space='monitor')")},
      {"a step's own space",
       {{"steps", json::array({click({{"x", 1}, {"y", 1}, {"coord_space", "pixels"}})})}, {"snapshot_token", token}},
       by_schema("steps[0].coord_space",
                 R"(argument 'steps[0].coord_space' must be one of "snapshot", "monitor", got "pixels")")},
      {"a key step without a key",
       {{"steps", json::array({step("key", {{"key", ""}})})}},
       refusal_of("INVALID_ARGUMENT", "missing or empty required string argument 'key'")},
      {"modifiers of the wrong type",
       {{"steps", json::array({step("key", {{"key", "a"}, {"modifiers", "ctrl"}})})}},
       by_schema("steps[0].modifiers", "argument 'steps[0].modifiers' must be an array, not a string")},
      {"a chord that does not parse",
       {{"steps", json::array({step("key", {{"key", "ctrl+nosuchkey"}})})}},
       refusal_of("INVALID_ARGUMENT", bad_chord)},
      {"one byte of text too many",
       {{"steps", json::array({step("type", {{"text", std::string(10000, 'a')}}),
                               step("type", {{"text", std::string(6385, 'b')}})})}},
       refusal_of("MESSAGE_TOO_LARGE", "sequence total text exceeds 16 KiB limit")},
      {"9,000 ms of planned waits",
       {{"steps",
         json::array({step("wait", {{"ms", 3000}}), step("wait", {{"ms", 3000}}), step("wait", {{"ms", 3000}})})}},
       refusal_of("ACTION_SEQUENCE_INVALID", "sequence total planned wait exceeds 8,000ms limit")},
      {"a wait beyond its bound",
       {{"steps", json::array({step("wait", {{"ms", 7901}})})}},
       by_schema("steps[0].ms", "argument 'steps[0].ms' must be at most 3000, got 7901")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_content(sequence(c.args)), c.want);
  }
  EXPECT_TRUE(backend_->inputs().empty());
  EXPECT_TRUE(backend_->key_combos().empty());

  // At the limits exactly, the same shapes pass: 16,384 bytes, 8,000 ms planned.
  const json texts = ok_content(sequence({{"steps", json::array({step("type", {{"text", std::string(10000, 'a')}}),
                                                                 step("type", {{"text", std::string(6384, 'b')}})})}}));
  EXPECT_EQ(texts.at("completed_steps"), 2);
  EXPECT_TRUE(eventually([&] { return any_input([](const auto& p) { return is_text(p, std::string(6384, 'b')); }); }));
}

// A pointer step goes by the session exactly when a type or key step comes after it in
// the batch (a datagram of it could be overtaken by them); other steps are never marked.
TEST(ActionSequenceSteps, PointerStepsBeforeTextOrKeysAreMarked) {
  const auto meta = snapshot_of(960, 540, {0, 0, 1920, 1080}, 1920, 1080);
  const json click = step("click", {{"x", 1}, {"y", 1}});
  const json drag = step("drag", {{"x", 1}, {"y", 1}, {"to_x", 9}, {"to_y", 9}});
  const json scroll = step("scroll", {{"x", 1}, {"y", 1}});
  const json text = step("type", {{"text", "a"}});
  const json key = step("key", {{"key", "enter"}});
  const json wait = step("wait", {{"ms", 1}});
  const std::vector<std::pair<json, std::vector<bool>>> cases{
      {{click, text}, {true, false}},
      {{click, wait, key}, {true, false, false}},
      {{drag, scroll, text, click}, {true, true, false, false}},
      {{text, click, step("double_click", {{"x", 2}, {"y", 2}})}, {false, false, false}},
      {{click, drag, scroll, wait}, {false, false, false, false}},
  };
  for (const auto& [steps, want] : cases) {
    SCOPED_TRACE(steps.dump());
    const auto checked = mc::validate_action_sequence_steps(steps, meta, "snapshot");
    ASSERT_TRUE(checked);
    std::vector<bool> got;
    for (const auto& s : *checked) got.push_back(s.before_keys);
    EXPECT_EQ(got, want);
  }
}

TEST_F(ActionSequenceTest, MixedBatchArrivesInOrder) {
  const std::string token = stored_token("display-0");
  backend_->set_key_combo_answer(std::unexpected(std::string("unsupported key combo")));
  const json r = ok_content(sequence(
      {{"snapshot_token", token},
       {"steps",
        {step("click", {{"x", 480}, {"y", 270}}), step("type", {{"text", "hé"}}),
         step("key", {{"key", "v"}, {"modifiers", {"ctrl", "shift"}}}), step("scroll", {{"x", 10}, {"y", 10}}),
         step("scroll",
              {{"x", 1000}, {"y", 20}, {"coord_space", "monitor"}, {"dx", 0}, {"delta_x", 30}, {"dy", 1e300}}),
         step("wait", {{"ms", 3}}), step("drag", {{"x", 0}, {"y", 0}, {"to_x", 959}, {"to_y", 539}, {"ms", 10}}),
         step("double_click", {{"x", 100}, {"y", 100}})}}}));
  EXPECT_EQ(r, (json{{"completed_steps", 8}, {"ok", true}, {"screen_changed", "unknown"}}));
  EXPECT_EQ(backend_->key_combos(), std::vector<std::string>{"ctrl+shift+v"});

  const auto c = at(480, 270), s = at(10, 10), m = at(1000, 20, "monitor"), to = at(959, 539), d = at(100, 100);
  std::vector<WrpInputPacket> want{ptr(c, 0), ptr(c, 1), ptr(c, 0), WrpInputPacket::TextCommit{"hé"}};
  for (const Key& k : std::vector<Key>{{224, true, 3, 0},
                                       {225, true, 3, 0},
                                       {0x19, true, 3, 0},
                                       {0x19, false, 3, 0},
                                       {225, false, 0, 0},
                                       {224, false, 0, 0}})
    want.push_back(k);
  want.insert(want.end(),
              {ptr(s, 0), WrpInputPacket::Wheel{true, 0, -1}, ptr(m, 0), WrpInputPacket::Wheel{true, 0, 1000}});
  // The drag: "ms" 10 lasts 60 ms, 6 steps.
  const auto drag_sent = drag_packets(at(0, 0), to, 6, 1);
  want.insert(want.end(), drag_sent.begin(), drag_sent.end());
  want.insert(want.end(), {ptr(d, 0), ptr(d, 1), ptr(d, 0), ptr(d, 1), ptr(d, 0)});
  // On a busy machine the client may merge some of the drag's moves on the way.
  EXPECT_TRUE(eventually([&] { return arrived_as_sent(backend_->inputs(), want); }))
      << "got:\n"
      << describe(backend_->inputs()) << "want:\n"
      << describe(want);

  // Text, keys and waits need no snapshot; a failed observation afterwards is dirty,
  // since the steps took effect.
  backend_->set_key_combo_answer(std::string("sent escape"));
  EXPECT_EQ(ok_content(sequence({{"steps", json::array({step("type", {{"text", "x"}}), step("key", {{"key", "escape"}}),
                                                        step("wait")})}}))
                .at("completed_steps"),
            3);
  const json observed =
      error_content(sequence({{"steps", json::array({step("type", {{"text", "seen"}})})}, {"observe_after_ms", 0}}));
  EXPECT_TRUE(observed.at("dirty")) << observed.dump();
  EXPECT_TRUE(eventually([&] { return any_input([](const auto& p) { return is_text(p, "seen"); }); }));
}

TEST_F(ActionSequenceTest, HumanPauseStopsTheBatchWithinOneStepAndReleases) {
  const std::string token = stored_token("display-0");
  std::atomic<std::size_t> at_pause{0};
  // After the click (3 packets), the drag's move and press, and two of its moves.
  std::jthread human = pause_once_inputs_reach(7, at_pause);
  const auto start = std::chrono::steady_clock::now();
  const json e =
      error_content(sequence({{"snapshot_token", token},
                              {"steps",
                               {step("click", {{"x", 100}, {"y", 100}}),
                                step("drag", {{"x", 0}, {"y", 0}, {"to_x", 900}, {"to_y", 500}, {"ms", 2000}}),
                                step("click", {{"x", 300}, {"y", 300}}), step("type", {{"text", "never"}})}}}));
  human.join();
  EXPECT_EQ(e.at("code"), "PAUSED_BY_HUMAN");
  EXPECT_EQ(e.at("dirty"), true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms) << "stopped well before the drag's 2,000 ms";
  ASSERT_TRUE(eventually([&] { return any_input(is_release_all_pointer); }));
  EXPECT_LE(held_moves_since(at_pause), 1u) << "at most the move of the step already under way";
  EXPECT_FALSE(any_input([&](const auto& p) { return p == ptr(at(300, 300), 0); })) << "no later step";
  EXPECT_FALSE(any_input([](const auto& p) { return is_text(p, "never"); }));

  // A pause during a wait: that step finishes, the next one is refused.
  engine->ui_set_human_pause(host_id, false);
  ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, mc::McpControlMode::Operate, 0, std::nullopt));
  std::jthread later([&] {
    if (eventually([&] { return any_input([](const auto& p) { return is_text(p, "first"); }); }))
      engine->ui_set_human_pause(host_id, true);
  });
  const json waited =
      error_content(sequence({{"steps", json::array({step("type", {{"text", "first"}}), step("wait", {{"ms", 600}}),
                                                     step("type", {{"text", "never"}})})}}));
  later.join();
  EXPECT_EQ(waited.at("code"), "PAUSED_BY_HUMAN");
  EXPECT_EQ(waited.at("dirty"), true);
  EXPECT_FALSE(any_input([](const auto& p) { return is_text(p, "never"); }));
}

TEST_F(ActionSequenceTest, PauseBeforeTheFirstStepIsNotDirty) {
  // Another gesture holds the host's turn while the batch waits behind it; the human
  // pauses meanwhile, so the batch's first step check refuses.
  auto held = runtime_.run(engine->gesture_queue().wait_turn(host_id));
  json e;
  std::jthread agent(
      [&] { e = error_content(sequence({{"steps", json::array({step("type", {{"text", "never"}})})}})); });
  ASSERT_TRUE(eventually([&] { return engine->gesture_queue().line_length(host_id) == 2; }));
  engine->ui_set_human_pause(host_id, true);
  held.release();
  agent.join();
  EXPECT_EQ(e.at("code"), "PAUSED_BY_HUMAN");
  EXPECT_EQ(e.at("dirty"), false);
  EXPECT_FALSE(any_input([](const auto& p) { return is_text(p, "never"); }));
}

TEST_F(ActionSequenceTest, FailingStepEndsTheBatch) {
  backend_->set_key_combo_answer(std::unexpected(std::string("keyboard grabbed")));
  const std::string token = stored_token("display-0");
  struct Case {
    std::string what;
    json steps;
    std::string text_sent;  // empty: none
  } cases[] = {
      {"after a step",
       {step("type", {{"text", "one"}}), step("key", {{"key", "ctrl+c"}}), step("click", {{"x", 1}, {"y", 1}})},
       "one"},
      {"as the first step: a chord may have gone out",
       {step("key", {{"key", "ctrl+c"}}), step("type", {{"text", "two"}})},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = backend_->inputs().size();
    EXPECT_EQ(error_content(sequence({{"snapshot_token", token}, {"steps", c.steps}})),
              refusal_of("EXECUTION_FAILED", "key_combo_failed: keyboard grabbed", true));
    if (!c.text_sent.empty()) {
      ASSERT_TRUE(eventually([&] { return backend_->inputs().size() > before; }));
    }
    const auto in = backend_->inputs();
    ASSERT_EQ(in.size(), before + (c.text_sent.empty() ? 0 : 1)) << "no step after the failing one";
    if (!c.text_sent.empty()) {
      EXPECT_TRUE(is_text(in.back(), c.text_sent));
    }
  }

  // The session ends during a wait: the click after it cannot be sent.
  std::jthread cut([&] {
    if (eventually([&] { return any_input([](const auto& p) { return is_text(p, "three"); }); })) client->disconnect();
  });
  const json gone =
      error_content(sequence({{"snapshot_token", token},
                              {"steps", json::array({step("type", {{"text", "three"}}), step("wait", {{"ms", 1500}}),
                                                     step("click", {{"x", 1}, {"y", 1}})})}}));
  cut.join();
  EXPECT_EQ(gone, refusal_of("EXECUTION_FAILED", "zivara peer disconnected", true));
}

// The engine runs on a manual clock here, so the 25 s limit passes when the test says.
class ActionSequenceClockTest : public ActionSequenceTest {
 protected:
  const wevi_zivara::rt::Clock& engine_clock() override { return clock_; }
  // Moves the clock past the limit, again and again, until `done`.
  void expire_until(const std::atomic<bool>& done) {
    while (!done) {
      clock_.advance(mc::kSequenceHardLimit + 1ms);
      std::this_thread::sleep_for(20ms);
    }
  }
  wevi_zivara::rt::ManualClock clock_;
};

TEST_F(ActionSequenceClockTest, HardLimitStopsTheRunningStepAndReleases) {
  const std::string token = stored_token("display-0");
  std::atomic<bool> done{false};
  std::jthread time([&] {
    // Once the drag pressed the button.
    if (eventually([&] {
          return any_input([](const auto& p) {
            const auto* ptr = p.template get<WrpInputPacket::Pointer>();
            return ptr && ptr->buttons == 1;
          });
        }))
      expire_until(done);
  });
  const auto start = std::chrono::steady_clock::now();
  const json e = error_content(sequence(
      {{"snapshot_token", token},
       {"steps",
        {step("type", {{"text", "x"}}), step("drag", {{"x", 0}, {"y", 0}, {"to_x", 900}, {"to_y", 500}, {"ms", 2000}}),
         step("type", {{"text", "never"}})}}}));
  done = true;
  time.join();
  EXPECT_EQ(e, (json{{"code", "TIMEOUT"},
                     {"dirty", true},
                     {"message", "wevi_action_sequence exceeded 25000ms hard timeout after 1 steps"},
                     {"retryable", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms) << "the drag was cut off";
  ASSERT_TRUE(eventually([&] { return any_input(is_release_all_pointer); }));
  EXPECT_FALSE(any_input([](const auto& p) { return is_text(p, "never"); }));

  // Cut off in its first step (a wait): none completed, but one was running.
  std::atomic<bool> done_waiting{false};
  std::jthread again([&] { expire_until(done_waiting); });
  const json waited = error_content(
      sequence({{"steps", json::array({step("wait", {{"ms", 3000}}), step("type", {{"text", "never"}})})}}));
  done_waiting = true;
  again.join();
  EXPECT_EQ(waited.at("message"), "wevi_action_sequence exceeded 25000ms hard timeout after 0 steps");
  EXPECT_EQ(waited.at("dirty"), true);
  EXPECT_FALSE(any_input([](const auto& p) { return is_text(p, "never"); }));
}

TEST_F(ActionSequenceClockTest, TokenOlderThanItsFastLifetimeIsRenewed) {
  backend_->set_frame(1920, 1080, std::vector<std::uint8_t>(std::size_t{1920} * 1080 * 4, 200), 1);
  const json shot = ok_content(call("wevi_screen_capture", {{"max_edge", 960}}));
  const std::string token = shot.at("snapshot_token");
  clock_.advance(31s);
  const json r = ok_content(
      sequence({{"snapshot_token", token}, {"steps", json::array({step("click", {{"x", 480}, {"y", 270}})})}}));
  EXPECT_EQ(r,
            (json{{"completed_steps", 1}, {"ok", true}, {"screen_changed", "unknown"}, {"token_auto_renewed", true}}));
  EXPECT_EQ(packets(3).at(1), ptr(at(480, 270), 1));
}

}  // namespace
