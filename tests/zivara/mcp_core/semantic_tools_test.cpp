// Waiting for UI elements and acting on them: the selectors, the wait's options and the
// action packets as functions; `wevi_wait_ui` and `wevi_semantic_act` over real clients of
// our host session server with the host tests' fake backend, which scripts the
// accessibility trees our Linux host does not give and records every input packet.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mcp_input/semantic_check.hpp"
#include "tools_fixture.hpp"
#include "zivara/mcp_core/ui_wait.hpp"
#include "zivara/rt/race.hpp"

namespace {

using namespace wevi_test::mcp_core;
using namespace std::chrono_literals;
using nlohmann::json;
using wevi_proto::ZivaraNodeKind;
using wevi_proto::wire::TouchSlotCommand;
using wevi_proto::wire::WrpInputPacket;
using wevi_test::host::eventually;
namespace srv = wevi_zivara::server;

// A node at the top level of a scripted tree.
wevi_proto::UiNodeSummary sem_node(std::string id, std::string role, std::string title, std::string value,
                                   wevi_proto::UiBounds bounds = {0, 0, 10, 10}) {
  // Top-level nodes differ only in these fields, so the tests script a flat tree. When no bounds
  // are given, a node gets a 10 by 10 box at the origin, which does for matching tests that never
  // look at the centre.
  return ui_node(std::move(id), std::move(role), std::move(title), std::move(value), bounds);
}

// ---------------------------------------------------------------- selectors and options

TEST(UiSelectorTest, SelectorsAreTrimmedLoweredStringsAndMatchTheirFields) {
  // The rows of the table hold references to these nodes, so the nodes must be named locals that
  // outlive it. Their fields are chosen so that a match can be traced to one field: "save" is in
  // both the id and the title of `save`, but only in the title of `plain`, and `edit` has it only
  // in its value.
  const auto save = sem_node("btn_save", "button", "Save", "");
  const auto plain = sem_node("x1", "button", "Save", "");
  const auto ok = sem_node("btn_ok", "push_button", "OK", "");
  const auto edit = sem_node("field", "edit", "Name", "Grüße Save-as");
  const auto accented = sem_node("e", "label", "ÉTÉ", "");
  struct Case {
    json args;
    const wevi_proto::UiNodeSummary& node;
    bool match;
  } cases[] = {
      {{{"text", "SAVE"}}, save, true},
      {{{"content_desc", "butt"}}, save, true},
      {{{"resource_id", "save"}}, save, true},
      {{{"resource_id", "save"}}, plain, false},  // only the id counts
      {{{"text", " \tSave \n"}}, plain, true},
      {{{"text", "ok"}, {"resource_id", "cancel"}}, ok, false},  // both must match the same node
      {{{"text", "ok"}, {"resource_id", "BTN_"}}, ok, true},
      {{{"text", "save-AS"}}, edit, true},  // the value, when the title lacks it
      {{{"content_desc", "grüße"}}, edit, true},
      {{{"content_desc", "EDIT"}}, edit, true},    // the role
      {{{"text", "edit"}}, edit, false},           // "text" never looks at the role
      {{{"text", "field"}}, edit, false},          // nor at the id
      {{{"content_desc", "field"}}, edit, false},  // nor "content_desc"
      {{{"text", "été"}}, accented, false},        // only ASCII letters are lowered
      {{{"text", "ÉTÉ"}}, accented, true},
      {{{"text", 5}, {"content_desc", "butt"}}, save, true},  // a number is no selector
      {{{"text", "   "}, {"resource_id", "ok"}}, ok, true},   // nor a blank text
      {{{"text", "nothing"}, {"resource_id", nullptr}}, save, false},
  };
  // The selectors are parsed first and must count as present, so a row that expects no match fails
  // on comparison and not because nothing was asked. In the last row the null resource_id drops
  // out and "nothing" is still a selector, one that the node does not satisfy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const mc::UiSelectors s = mc::read_ui_selectors(c.args);
    ASSERT_TRUE(s.any());
    EXPECT_EQ(mc::ui_node_matches(c.node, s), c.match);
  }
  // None of these holds a usable selector: an empty object, a blank string, values that are not
  // strings, an array where an object is expected, and a key in the wrong case. The parser has to
  // give an empty result for each one without throwing, since the tools turn that result into
  // their "requires at least one selector" refusal.
  for (const json& none : {json::object(), json{{"text", "  "}}, json{{"text", 1}, {"content_desc", false}},
                           json::array({"text"}), json{{"Text", "save"}}})
    EXPECT_FALSE(mc::read_ui_selectors(none).any()) << none.dump();
  // The stored selector is already trimmed and lowered, so matching only has to lower the node's
  // side. A selector that was not given stays empty instead of becoming an empty string, which as
  // a substring would match every node.
  const mc::UiSelectors s = mc::read_ui_selectors({{"text", " Save "}});
  EXPECT_EQ(s.text, "save");
  EXPECT_FALSE(s.resource_id);

  // The first match in host order; nothing notices a second one.
  const std::vector<wevi_proto::UiNodeSummary> nodes = {ok, plain, save};
  // The result points into `nodes`, so the address shows which element was chosen. For the text
  // "save", `ok` at index 0 fails, `plain` at 1 matches by title and ends the search, though
  // `save` at 2 would match too. By resource_id, `plain` fails because its id is "x1", so index 2
  // is found.
  EXPECT_EQ(mc::find_ui_node(nodes, mc::read_ui_selectors({{"text", "save"}})), &nodes[1]);
  EXPECT_EQ(mc::find_ui_node(nodes, mc::read_ui_selectors({{"resource_id", "save"}})), &nodes[2]);
  EXPECT_EQ(mc::find_ui_node(nodes, mc::read_ui_selectors({{"text", "cancel"}})), nullptr);
}

// Integers are clamped, the timeout to 200..30000 ms and the poll interval to 100..2000 ms, while
// a string, a fraction or a negative number falls back to the defaults 5000 and 250. Hence a poll
// interval of 0 gives 100, but a timeout of -1 gives 5000. The state is lowered but not trimmed,
// so " absent" reads as presence here; through the tool, argument checking refuses it earlier.
TEST(UiSelectorTest, WaitOptionsAndTheirBounds) {
  struct Case {
    json args;
    bool absent;
    std::uint64_t timeout, poll;
  } cases[] = {
      {json::object(), false, 5000, 250},
      {{{"state", "ABSENT"}}, true, 5000, 250},
      {{{"state", "Absent"}, {"timeout_ms", 50}, {"poll_interval_ms", 10}}, true, 200, 100},
      {{{"state", " absent"}, {"timeout_ms", 60000}, {"poll_interval_ms", 9000}}, false, 30000, 2000},
      {{{"state", "present"}, {"timeout_ms", 1234}, {"poll_interval_ms", 345}}, false, 1234, 345},
      {{{"state", true}, {"timeout_ms", "900"}, {"poll_interval_ms", 150.5}}, false, 5000, 250},
      {{{"state", "gone"}, {"timeout_ms", -1}, {"poll_interval_ms", 0}}, false, 5000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const mc::UiWaitOptions o = mc::read_ui_wait_options(c.args);
    EXPECT_EQ(o.absent, c.absent);
    EXPECT_EQ(o.timeout_ms, c.timeout);
    EXPECT_EQ(o.poll_interval_ms, c.poll);
  }
}

TEST(UiSelectorTest, ActionsNormalisedPointsAndPackets) {
  // 960 of 1920 is 32767.5, rounded away from zero.
  struct Norm {
    // The expected value is centre * 65535 / size, rounded: 1919 of 1920 is 65500.87 and gives
    // 65501, and 1 of 3 is exactly 21845. A size of 0 must give 0 instead of dividing by zero. The
    // last pair, near the 32-bit maximum, needs a product wider than 32 bits to come out as 65535.
    std::uint32_t centre, size;
    std::int32_t want;
  } norms[] = {{960, 1920, 32768}, {0, 1920, 0}, {1919, 1920, 65501}, {540, 1080, 32768},
               {0, 1, 0},          {0, 0, 0},    {1, 3, 21845},       {4294967294u, 4294967295u, 65535}};
  for (const auto& n : norms) EXPECT_EQ(mc::semantic_norm_coord(n.centre, n.size), n.want) << n.centre << "/" << n.size;

  // The kind of node alone decides between touch and pointer packets. Phones and the VM instance
  // take touch; every desktop kind and the Linux server take the pointer.
  for (const auto kind :
       {ZivaraNodeKind::WeviVmInstance, ZivaraNodeKind::AndroidDevice, ZivaraNodeKind::HarmonyOsMobile})
    EXPECT_TRUE(mc::is_semantic_touch_target(kind));
  for (const auto kind : {ZivaraNodeKind::WindowsDesktop, ZivaraNodeKind::MacOsDesktop, ZivaraNodeKind::LinuxDesktop,
                          ZivaraNodeKind::LinuxServer, ZivaraNodeKind::HarmonyOsDesktop})
    EXPECT_FALSE(mc::is_semantic_touch_target(kind));

  // A pointer press and release differ only in the second field, 1 against 0, and both carry the
  // position. The touch pair uses slot 0, with 1 when the contact starts and -1 when it ends, and
  // the last field falls from 512 to 0. The negative y in the touch press comes out as 0, so a
  // contact never starts above the screen.
  EXPECT_EQ(mc::semantic_contact_packet(false, true, 5, 6), WrpInputPacket(WrpInputPacket::Pointer{false, 1, 5, 6}));
  EXPECT_EQ(mc::semantic_contact_packet(false, false, 5, 6), WrpInputPacket(WrpInputPacket::Pointer{false, 0, 5, 6}));
  EXPECT_EQ(mc::semantic_contact_packet(true, true, 5, -6),
            WrpInputPacket(WrpInputPacket::Multitouch{{TouchSlotCommand{0, 1, 5, 0, 512}}, true}));
  EXPECT_EQ(mc::semantic_contact_packet(true, false, 5, 6),
            WrpInputPacket(WrpInputPacket::Multitouch{{TouchSlotCommand{0, -1, 5, 6, 0}}, true}));

  // A missing action or one that is not a string becomes "tap", while a string is trimmed and
  // lowered but otherwise kept. An empty string therefore stays empty and is refused later by the
  // plan, instead of quietly turning into a tap. Likewise "double_tap" passes through here
  // unchanged.
  struct Act {
    json args;
    std::string action;
  } acts[] = {{json::object(), "tap"},
              {{{"action", "  Click\t"}}, "click"},
              {{{"action", 3}}, "tap"},
              {{{"action", "LONG_PRESS"}}, "long_press"},
              {{{"action", "double_tap"}}, "double_tap"},
              {{{"action", ""}}, ""}};
  for (const auto& a : acts) EXPECT_EQ(mc::read_semantic_action(a.args), a.action) << a.args.dump();

  // The hold depends on the action and on the input kind: a tap or click holds 25 ms with the
  // mouse and 35 ms by touch, typing 25 and 30. A long press takes duration_ms clamped to
  // 250..3000, so 100 gives 250 and 10000 gives 3000; with no number it uses 650. Only "type"
  // yields a text, and 16384 characters are still accepted.
  struct Plan {
    std::string action;
    bool touch;
    json args;
    std::chrono::milliseconds hold;
    bool types;
  } plans[] = {
      {"tap", false, json::object(), 25ms, false},
      {"click", true, json::object(), 35ms, false},
      {"long_press", false, json::object(), 650ms, false},
      {"long_press", true, {{"duration_ms", 100}}, 250ms, false},
      {"long_press", false, {{"duration_ms", 10000}}, 3000ms, false},
      {"long_press", false, {{"duration_ms", 1200}}, 1200ms, false},
      {"long_press", false, {{"duration_ms", "900"}}, 650ms, false},
      {"type", false, {{"input_text", "hi"}}, 25ms, true},
      {"type", true, {{"input_text", std::string(16384, 'x')}}, 30ms, true},
  };
  for (const auto& p : plans) {
    SCOPED_TRACE(p.action + " " + p.args.dump().substr(0, 60));
    auto plan = mc::plan_semantic_action(p.action, p.touch, p.args);
    // The plan is either a value or an error, so it has to be checked before it is dereferenced;
    // the assertion prints the refusal's message when a row fails.
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->hold, p.hold);
    EXPECT_EQ(plan->text.has_value(), p.types);
    if (p.types) {
      EXPECT_EQ(*plan->text, p.args.at("input_text").get<std::string>());
    }
  }
  // An empty `message` here means that only the code is compared, for rows whose wording this test
  // does not pin down. The text of 16385 characters is one past the limit that the table above
  // accepts.
  struct Refused {
    std::string action;
    json args;
    std::string code, message;
  } refused[] = {
      {"type", json::object(), "INVALID_ARGUMENT", ""},
      {"type", {{"input_text", ""}}, "INVALID_ARGUMENT", ""},
      {"type", {{"input_text", 7}}, "INVALID_ARGUMENT", ""},
      {"type",
       {{"input_text", std::string(16385, 'x')}},
       "MESSAGE_TOO_LARGE",
       "input_text exceeds maximum allowed length"},
      {"double_tap", json::object(), "INVALID_ARGUMENT",
       "unsupported semantic action 'double_tap'; expected tap|click|long_press|type"},
      {"", json::object(), "INVALID_ARGUMENT", "unsupported semantic action ''; expected tap|click|long_press|type"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.action + " " + r.args.dump().substr(0, 60));
    auto plan = mc::plan_semantic_action(r.action, false, r.args);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code, r.code);
    if (!r.message.empty()) {
      EXPECT_EQ(plan.error().message, r.message);
    }
    // Planning happens before any packet is sent, so its refusals leave the host untouched and are
    // not dirty. They are not retryable either, because the same arguments would be refused again.
    EXPECT_FALSE(plan.error().retryable);
    EXPECT_FALSE(plan.error().dirty);
  }
}

// ---------------------------------------------------------------- the tools

wevi_proto::ZivaraTargetSummary sem_target(std::string id, ZivaraNodeKind kind, std::uint32_t w, std::uint32_t h,
                                           bool a11y = true, bool gui = true, bool screen = true) {
  // The optional MCP capabilities must be created with emplace() before their members can be set.
  // MCP itself is allowed on every target made here, so a refusal comes from the kind, the
  // resolution or one of the three flags and not from MCP being off.
  auto t = wevi_test::client::target(std::move(id));
  t.resolution = {w, h};
  t.capabilities.node_kind = kind;
  t.capabilities.mcp.emplace();
  t.capabilities.mcp->mcp_allowed = true;
  t.capabilities.mcp->allow_screen_capture = screen;
  t.capabilities.mcp->allow_gui_input = gui;
  t.capabilities.mcp->supports_a11y_tree = a11y;
  return t;
}

// Both tools give these two refusals word for word. The headless text also covers a desktop whose
// resolution is 0 by 0, not only the server kind.
const std::string kSemHeadless = "headless server has no GUI semantic tree";
const std::string kSemNoTree = "target does not expose semantic accessibility tree (supports_a11y_tree=false)";

// Centred at (960, 540) of 1920 x 1080 and at (540, 1200) of 1080 x 2400: both (32768, 32768).
const auto kSaveNode = sem_node("btn_save", "button", "Save", "", {940, 520, 40, 40});
const auto kPhoneNode = sem_node("com.app:id/ok", "android.widget.Button", "OK", "", {520, 1180, 40, 40});

// Runs the two tools through a live client of the host session server, with the fake backend at
// the far end. A test scripts a tree with set_nodes(), calls a tool, and then reads back what the
// backend saw: asks() counts the tree requests and packets_from() gives the input. Because both
// lists only grow during a test, each check takes a count before the call and compares against it
// afterwards.
class SemanticToolsTest : public ToolsFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // Each target closes a different gate: "plain" has no accessibility tree, "server" is
    // headless, "dark" has no resolution, "watch" refuses GUI input and "blind" refuses screen
    // capture. "desk" and "phone" pass them all, one by mouse and one by touch. Calls that name no
    // target_id act on "desk".
    backend_->set_targets({sem_target("desk", ZivaraNodeKind::LinuxDesktop, 1920, 1080),
                           sem_target("phone", ZivaraNodeKind::AndroidDevice, 1080, 2400),
                           sem_target("plain", ZivaraNodeKind::WindowsDesktop, 1920, 1080, false),
                           sem_target("server", ZivaraNodeKind::LinuxServer, 1920, 1080, true, false, false),
                           sem_target("dark", ZivaraNodeKind::LinuxDesktop, 0, 0),
                           sem_target("watch", ZivaraNodeKind::LinuxDesktop, 1920, 1080, true, false, true),
                           sem_target("blind", ZivaraNodeKind::LinuxDesktop, 1920, 1080, true, true, false)});
    start();
    client = live();
    ASSERT_TRUE(client);
    host_id = client->identity.host_id;
    // Acting needs the operate mode, so it is granted once for every test here. It has to come
    // after the client is live, because the host id is taken from the client's identity. Tests
    // that check the view mode switch it themselves.
    ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, mc::McpControlMode::Operate, 0, std::nullopt));
  }
  // A reply without a monitor size: the target's resolution counts.
  void set_nodes(std::vector<wevi_proto::UiNodeSummary> nodes) {
    backend_->set_ui_tree(srv::UiTree{"Notes", 0, 0, std::move(nodes), false});
  }
  // Also serves as a signal between threads: a helper thread waits for this count to rise to know
  // that a running wait has looked at the tree.
  std::size_t asks() const { return backend_->ui_tree_asks().size(); }
  // The packets after the first `from`, once `n` of them arrived.
  std::vector<WrpInputPacket> packets_from(std::size_t from, std::size_t n) {
    // A reply can come back before the host has recorded the packets, so they are awaited instead
    // of read at once. A failed wait does not stop the function, so the start is clamped to the
    // list's size to keep the iterator range valid. Whatever follows the first `n` is returned
    // too, which lets a comparison catch an extra packet.
    EXPECT_TRUE(eventually([&] { return backend_->inputs().size() >= from + n; }));
    const auto in = backend_->inputs();
    return {in.begin() + static_cast<std::ptrdiff_t>(std::min(from, in.size())), in.end()};
  }
  // The delivery state the audit log recorded for the newest call of `tool`.
  json audited_delivery(const std::string& tool) {
    // The log holds one JSON object per line with the newest last, so later matches overwrite
    // earlier ones. If the tool was never logged the result is null, which equals no delivery
    // state and makes the caller's check fail.
    std::ifstream in(dir.path() / "mcp_audit.jsonl");
    json newest;
    for (std::string line; std::getline(in, line);)
      if (const json r = json::parse(line); r.at("tool") == tool) newest = r.at("delivery_state");
    return newest;
  }
  // Builds the whole error object, since the tests compare for equality: an error that carries an
  // additional member such as "details" does not match.
  static json sem_error(const std::string& code, const std::string& message, bool retryable = false,
                        bool dirty = false) {
    return json{{"code", code}, {"dirty", dirty}, {"message", message}, {"retryable", retryable}};
  }

  // Kept so that a test can cut the connection in the middle of a call and then read the client's
  // own record of a held pointer.
  mc::ClientHandle client;
  std::string host_id;
};

TEST_F(SemanticToolsTest, WaitForPresenceReturnsTheNodeWithATreeSnapshot) {
  set_nodes({sem_node("title", "label", "Notes", ""), kSaveNode});
  // Both selectors have to fit the same node after trimming and lowering: "save" is in the title
  // and "button" is the role. The "Notes" label comes first in the tree and must be passed over.
  const json r = ok("wevi_wait_ui", {{"text", " save "}, {"content_desc", "BUTTON"}});
  EXPECT_EQ(r.at("state"), "present");
  EXPECT_EQ(r.at("ok"), true);
  EXPECT_EQ(r.at("root_window"), "Notes");
  EXPECT_EQ(r.at("node"), json::parse(R"({"bounds":[940,520,40,40],"center":[960,540],"clickable":true,
      "id":"btn_save","role":"button","title":"Save","value":""})"));
  EXPECT_LT(r.at("elapsed_ms").get<std::uint64_t>(), 5000u);
  EXPECT_EQ(r.at("epoch"), engine->effective_triad_and_lease(host_id, false).first.epoch);
  // The token is looked up with its host, target and epoch, the three things it is bound to. The
  // scripted tree reports a monitor size of 0 by 0, so 1920 by 1080 shows that the target's
  // resolution was stored. No screen was captured, so there is no image hash.
  const auto meta = engine->snapshots().get_by_token(r.at("snapshot_token").get<std::string>(), host_id, "desk",
                                                     r.at("epoch").get<std::uint64_t>());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->monitor_width, 1920u);
  EXPECT_EQ(meta->monitor_height, 1080u);
  EXPECT_FALSE(meta->dhash64);
  // A read: not audited; its delivery state for the idempotency record is "acked".
  const auto inner =
      runtime_.run(engine->execute_tool_inner("wevi_wait_ui", {{"text", "save"}}, engine->clock().now()));
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(inner->state, mc::IdemDeliveryState::Acked);

  // The tree both tools ask for.
  const auto a = backend_->ui_tree_asks();
  ASSERT_EQ(a.size(), 2u) << "found at the first look";
  EXPECT_EQ(a[0].max_depth, 8);
  EXPECT_EQ(a[0].max_nodes, 192);
  EXPECT_FALSE(a[0].clickable_only);

  // " absent" is not "absent", nor any other state.
  EXPECT_EQ(error_of("wevi_wait_ui", {{"text", "save"}, {"state", " absent"}}).at("details"),
            (json{{"field", "state"}}));
  // Absence already true: one look, no snapshot.
  const std::size_t before = asks();
  // No node matches "cancel", so the condition holds at the first look. With no node to report
  // there is nothing to act on, and so neither a token nor an epoch is returned.
  const json gone = ok("wevi_wait_ui", {{"resource_id", "cancel"}, {"state", "absent"}});
  EXPECT_EQ(gone.at("state"), "absent");
  EXPECT_EQ(gone.at("root_window"), "Notes");
  EXPECT_TRUE(gone.contains("elapsed_ms"));
  for (const char* key : {"snapshot_token", "epoch", "node"}) EXPECT_FALSE(gone.contains(key)) << key;
  EXPECT_EQ(asks(), before + 1);
}

TEST_F(SemanticToolsTest, WaitsAreMetWhenTheTreeChanges) {
  // Elapsed time on an injected clock: the thread moves it by 1,234 ms before the change.
  wevi_zivara::rt::ManualClock clock;
  // A second engine over the same host, differing in its clock. Only the elapsed time follows that
  // clock; the pauses between looks pass in real time, which is why the looks go on while the
  // clock stands still.
  const auto timed = mc::McpAdapterEngine::create(host, clock);
  struct Case {
    std::string state;
    std::vector<wevi_proto::UiNodeSummary> before, after;
  } cases[] = {
      {"present", {sem_node("title", "label", "Notes", "")}, {sem_node("title", "label", "Notes", ""), kSaveNode}},
      {"absent", {kSaveNode}, {sem_node("title", "label", "Notes", "")}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    set_nodes(c.before);
    const std::size_t start = asks();
    // Two looks at the old tree prove that the wait really went on before anything changed. The
    // clock must move before the tree does: in the opposite order, a look in between could see the
    // new tree and report 0 ms elapsed instead of 1234.
    std::jthread change([&] {
      if (!eventually([&] { return asks() >= start + 2; })) return;
      clock.advance(1234ms);
      set_nodes(c.after);
    });
    const json r = ok_content(
        call_tool(runtime_, *timed, "wevi_wait_ui", {{"text", "SAVE"}, {"state", c.state}, {"poll_interval_ms", 100}}));
    change.join();
    EXPECT_EQ(r.at("state"), c.state);
    EXPECT_EQ(r.at("elapsed_ms"), 1234);
    // Two looks found the old tree and at least one more found the new one.
    EXPECT_GE(asks(), start + 3);
    EXPECT_EQ(r.contains("snapshot_token"), c.state == "present");
    if (c.state == "present") {
      EXPECT_EQ(r.at("node").at("id"), "btn_save");
    }
  }
}

TEST_F(SemanticToolsTest, WaitTimesOutOnlyAfterItsBoundedTimeout) {
  wevi_zivara::rt::ManualClock clock;
  const auto timed = mc::McpAdapterEngine::create(host, clock);
  set_nodes({sem_node("title", "label", "Notes", "")});
  // The clock moves to just short of the bounded timeout and, two looks later, past it:
  // only then does the wait end.
  struct Case {
    json args;
    std::chrono::milliseconds short_of;
    std::string message;
  } cases[] = {
      {{{"timeout_ms", 200}, {"poll_interval_ms", 100}}, 199ms, "wevi_wait_ui timed out after 200ms"},
      {{{"timeout_ms", 30000}, {"poll_interval_ms", 100}}, 29999ms, "wevi_wait_ui timed out after 30000ms"},
      {{{"poll_interval_ms", 100}}, 4999ms, "wevi_wait_ui timed out after 5000ms"},
  };
  // The loop adds the selector to each row's arguments, which is why the rows are not const.
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.args["text"] = "save";
    const std::size_t start = asks();
    // The first look shows that the wait has already read its start time; moving the clock sooner
    // would leave the elapsed time short and the wait would not end. For a timeout of 200 the
    // clock goes to 199 and the wait must go on looking, then 1 ms more makes 200 and ends it.
    // This way 30 seconds are tested without being spent.
    std::jthread mover([&] {
      if (!eventually([&] { return asks() >= start + 1; })) return;
      clock.advance(c.short_of);
      if (!eventually([&] { return asks() >= start + 3; })) return;
      clock.advance(1ms);
    });
    const json e = error_content(call_tool(runtime_, *timed, "wevi_wait_ui", c.args));
    mover.join();
    // A timeout is retryable because the element may still appear, and it is not dirty because
    // waiting sends no input.
    EXPECT_EQ(e, sem_error("TIMEOUT", c.message, true));
    // Not before the third look: the first move left it short of the bounded timeout.
    EXPECT_GE(asks(), start + 3);
    // A poll interval of 10 counts as 100: the third look reaches the host at least 200 ms
    // after the first (the times the host took them, not when this thread saw them).
    const auto looks = backend_->ui_tree_asks();
    // The size is asserted before indexing, so a missing look fails the test instead of reading
    // past the end of the list.
    ASSERT_GE(looks.size(), start + 3);
    EXPECT_GE(looks[start + 2].at - looks[start].at, 200ms);
  }
}

TEST_F(SemanticToolsTest, WaitRefusalsAndAPauseDuringTheWait) {
  set_nodes({sem_node("title", "label", "Notes", "")});
  // Each target below fails one gate, and the codes show the order in which the gates are tried.
  // "server" is both headless and without capture permission, and reports headless; "plain"
  // without a selector reports its missing tree. The assertion on asks() further down relies on
  // none of these calls reaching the host.
  EXPECT_EQ(error_of("wevi_wait_ui", {{"text", "  "}}),
            refusal("INVALID_ARGUMENT",
                    "wevi_wait_ui requires at least one selector: 'text', 'resource_id', or 'content_desc'"));
  EXPECT_EQ(error_of("wevi_wait_ui", {{"target_id", "server"}, {"text", "x"}}),
            refusal("CAPABILITY_UNSUPPORTED", kSemHeadless))
      << "headless before the scope";
  EXPECT_EQ(error_of("wevi_wait_ui", {{"target_id", "dark"}, {"text", "x"}}),
            refusal("CAPABILITY_UNSUPPORTED", kSemHeadless));
  EXPECT_EQ(error_of("wevi_wait_ui", {{"target_id", "blind"}, {"text", "x"}}).at("code"), "MCP_SCOPE_DENIED");
  EXPECT_EQ(error_of("wevi_wait_ui", {{"target_id", "plain"}, {"text", "x"}}),
            refusal("CAPABILITY_UNSUPPORTED", kSemNoTree));
  EXPECT_EQ(error_of("wevi_wait_ui", {{"target_id", "plain"}}), refusal("CAPABILITY_UNSUPPORTED", kSemNoTree))
      << "the gate before the selectors";
  // Reading needs no operate mode, and a target without GUI input may be watched.
  ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, mc::McpControlMode::View, 0, std::nullopt));
  EXPECT_EQ(ok("wevi_wait_ui", {{"target_id", "watch"}, {"text", "notes"}}).at("state"), "present");
  EXPECT_TRUE(backend_->inputs().empty());
  EXPECT_EQ(asks(), 1u) << "no refused call asked the host";

  // The host's refusal of the tree, as its text says.
  backend_->set_ui_tree(std::unexpected(std::string("AT-SPI bus unreachable")));
  EXPECT_EQ(error_of("wevi_wait_ui", {{"text", "x"}}),
            refusal("CAPABILITY_UNSUPPORTED", "CAPABILITY_UNSUPPORTED: AT-SPI bus unreachable"));

  // A pause from another thread ends the wait at its next look.
  set_nodes({sem_node("title", "label", "Notes", "")});
  const std::size_t start = asks();
  // The pause is set only after the first look, so the call has already passed its opening checks
  // and must notice the change inside its loop. Set any earlier, the same error could come from
  // the opening check and prove nothing about the wait.
  std::jthread human([&] {
    if (eventually([&] { return asks() >= start + 1; })) engine->ui_set_human_pause(host_id, true);
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of("wevi_wait_ui", {{"text", "save"}, {"timeout_ms", 30000}, {"poll_interval_ms", 100}}).at("code"),
            "PAUSED_BY_HUMAN");
  human.join();
  // The limit is generous for slow machines, yet below the 30 s timeout, so the pause and not the
  // timeout must have ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "well before its 30 s";
  EXPECT_EQ(error_of("wevi_wait_ui", {{"target_id", "server"}}).at("code"), "PAUSED_BY_HUMAN") << "the pause first";
}

TEST_F(SemanticToolsTest, ActionsSendTheirPacketsInOrderAtTheNodesCentre) {
  // One tree serves both targets, as the backend's script is not tied to a target. Each row's
  // selector picks out its own node: "save" for the desktop, "id/ok" for the phone.
  set_nodes({sem_node("title", "label", "Notes", ""), kSaveNode, kPhoneNode});
  const WrpInputPacket press = WrpInputPacket::Pointer{false, 1, 32768, 32768};
  const WrpInputPacket release = WrpInputPacket::Pointer{false, 0, 32768, 32768};
  const WrpInputPacket down = WrpInputPacket::Multitouch{{TouchSlotCommand{0, 1, 32768, 32768, 512}}, true};
  const WrpInputPacket up = WrpInputPacket::Multitouch{{TouchSlotCommand{0, -1, 32768, 32768, 0}}, true};
  const std::string long_text(16384, 'z');
  // `at_least` is only a lower bound, so a slow machine cannot break a row. For "type" it is the
  // hold plus 40 ms: 25 + 40 = 65 with the mouse and 30 + 40 = 70 by touch. The text comes after
  // the release, since the tap first has to put the focus on the field.
  struct Case {
    json args;
    std::string action;
    std::vector<WrpInputPacket> want;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {json::object(), "tap", {press, release}, 25ms},
      {{{"action", "click"}}, "click", {press, release}, 25ms},
      {{{"action", "long_press"}, {"duration_ms", 250}}, "long_press", {press, release}, 250ms},
      {{{"action", "long_press"}}, "long_press", {press, release}, 650ms},
      {{{"action", "type"}, {"input_text", "Grüße\n"}},
       "type",
       {press, release, WrpInputPacket::TextCommit{"Grüße\n"}},
       65ms},
      {{{"action", "type"}, {"input_text", long_text}},
       "type",
       {press, release, WrpInputPacket::TextCommit{long_text}},
       65ms},
      {{{"target_id", "phone"}}, "tap", {down, up}, 35ms},
      {{{"target_id", "phone"}, {"action", "long_press"}, {"duration_ms", 300}}, "long_press", {down, up}, 300ms},
      {{{"target_id", "phone"}, {"action", "type"}, {"input_text", "ok"}},
       "type",
       {down, up, WrpInputPacket::TextCommit{"ok"}},
       70ms},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    // The rows that name a target are the phone ones, so the presence of target_id decides which
    // selector is added and which node, title and centre are expected.
    const bool phone = c.args.contains("target_id");
    c.args[phone ? "resource_id" : "text"] = phone ? "id/ok" : "save";
    const std::size_t before = backend_->inputs().size();
    const auto began = std::chrono::steady_clock::now();
    const json r = ok("wevi_semantic_act", c.args);
    EXPECT_GE(std::chrono::steady_clock::now() - began, c.at_least);
    // The whole reply is compared, so an added or missing member fails too. The centre is given in
    // the target's own pixels, while the packets carry the normalised 32768.
    EXPECT_EQ(r, (json{{"action", c.action},
                       {"center", phone ? json::array({540, 1200}) : json::array({960, 540})},
                       {"node_id", phone ? "com.app:id/ok" : "btn_save"},
                       {"node_title", phone ? "OK" : "Save"},
                       {"ok", true}}));
    EXPECT_EQ(packets_from(before, c.want.size()), c.want);
  }
  EXPECT_EQ(audited_delivery("wevi_semantic_act"), "delivered");

  // The longest hold, 3,000 ms.
  const auto began = std::chrono::steady_clock::now();
  ok("wevi_semantic_act", {{"text", "save"}, {"action", "long_press"}, {"duration_ms", 3000}});
  const auto held = std::chrono::steady_clock::now() - began;
  EXPECT_GE(held, 3000ms);
  EXPECT_LT(held, 9000ms);
}

TEST_F(SemanticToolsTest, RefusalsInTheirOrderSendNothing) {
  set_nodes({kSaveNode});
  const std::string no_selector =
      "wevi_semantic_act requires at least one selector: 'text', 'resource_id', or 'content_desc'";
  // `asks_tree` tells on which side of the tree request a refusal falls. The rows cover the target
  // gates, the token, the missing selector and the unknown action before it, and the unmatched
  // node and the over-long text after it. The action "double_tap" is stopped by argument checking,
  // so its wording differs from the plan's own refusal.
  struct Case {
    json args;
    json error;
    bool asks_tree;
  } cases[] = {
      {{{"target_id", "server"}, {"text", "save"}}, refusal("CAPABILITY_UNSUPPORTED", kSemHeadless), false},
      {{{"target_id", "dark"}, {"text", "save"}}, refusal("CAPABILITY_UNSUPPORTED", kSemHeadless), false},
      {{{"target_id", "plain"}, {"text", "save"}}, refusal("CAPABILITY_UNSUPPORTED", kSemNoTree), false},
      {{{"snapshot_token", " snap_99_000000000000 "}},
       sem_error("SNAPSHOT_TOKEN_UNKNOWN",
                 "snapshot_token is unknown or expired (> 300s); call wevi_screen_capture first"),
       false},  // the token before the selectors
      {{{"action", "tap"}}, refusal("INVALID_ARGUMENT", no_selector), false},
      {{{"action", "double_tap"}, {"text", "save"}},
       json{{"code", "INVALID_ARGUMENT"},
            {"details", {{"field", "action"}}},
            {"dirty", false},
            {"message", R"(argument 'action' must be one of "tap", "click", "long_press", "type", got "double_tap")"},
            {"retryable", false}},
       false},
      {{{"text", "cancel"}}, sem_error("UI_NODE_NOT_FOUND", "no UI node matched the provided selector", true), true},
      {{{"action", "type"}, {"text", "save"}, {"input_text", std::string(16385, 'x')}},
       refusal("MESSAGE_TOO_LARGE", "input_text exceeds maximum allowed length"),
       true},
      {{{"action", "type"}, {"text", "cancel"}, {"input_text", std::string(16385, 'x')}},
       sem_error("UI_NODE_NOT_FOUND", "no UI node matched the provided selector", true),
       true},  // the text is judged only once a node was found
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    const std::size_t before = asks();
    EXPECT_EQ(error_of("wevi_semantic_act", c.args), c.error);
    EXPECT_EQ(asks(), before + (c.asks_tree ? 1 : 0));
  }
  // With the node found, a "type" without its input_text is still refused. Next, "watch" has a
  // tree and allows capture but not GUI input, which is enough for waiting but not for acting.
  EXPECT_EQ(error_of("wevi_semantic_act", {{"action", "type"}, {"text", "save"}}).at("code"), "INVALID_ARGUMENT");
  EXPECT_EQ(error_of("wevi_semantic_act", {{"target_id", "watch"}, {"text", "save"}}).at("code"), "MCP_SCOPE_DENIED");
  backend_->set_ui_tree(std::unexpected(std::string("AT-SPI bus unreachable")));
  EXPECT_EQ(error_of("wevi_semantic_act", {{"text", "save"}}),
            refusal("CAPABILITY_UNSUPPORTED", "CAPABILITY_UNSUPPORTED: AT-SPI bus unreachable"));

  // The mode check comes first: a paused host reports the pause before a headless target.
  ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, mc::McpControlMode::View, 0, std::nullopt));
  EXPECT_EQ(error_of("wevi_semantic_act", {{"target_id", "server"}}).at("code"), "MODE_VIEW_ONLY");
  ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, mc::McpControlMode::Operate, 0, std::nullopt));
  engine->ui_set_human_pause(host_id, true);
  EXPECT_EQ(error_of("wevi_semantic_act", {{"target_id", "server"}}).at("code"), "PAUSED_BY_HUMAN");
  // Covers every call in this test: none of the refusals, early or late, let a packet through.
  EXPECT_TRUE(backend_->inputs().empty());
}

TEST_F(SemanticToolsTest, TokensOfTreeSnapshotsGuardTheAction) {
  set_nodes({kSaveNode});
  // The wait hands out a token for "desk" in the current epoch. An action may carry it to make
  // sure that the screen it was planned on is still the current one; white space around it is
  // trimmed.
  const std::string token = ok("wevi_wait_ui", {{"text", "save"}}).at("snapshot_token");
  EXPECT_EQ(ok("wevi_semantic_act", {{"text", "save"}, {"snapshot_token", "  " + token + "\n"}}).at("node_id"),
            "btn_save");
  EXPECT_EQ(ok("wevi_semantic_act", {{"text", "save"}, {"snapshot_token", "   "}}).at("ok"), true) << "blank: none";
  EXPECT_EQ(error_of("wevi_semantic_act", {{"text", "save"}, {"snapshot_token", 17}}).at("details"),
            (json{{"field", "snapshot_token"}}));
  // A token of another target, or of an older epoch, is refused before anything is sent.
  const std::size_t sent = packets_from(0, 4).size();  // the two taps reached the host
  // Two taps of a press and a release make 4 packets. Waiting for them here keeps a late arrival
  // from being counted against the refused calls below.
  ASSERT_EQ(sent, 4u);
  EXPECT_EQ(
      error_of("wevi_semantic_act", {{"target_id", "phone"}, {"text", "save"}, {"snapshot_token", token}}).at("code"),
      "SNAPSHOT_TARGET_MISMATCH");
  // The token and the target are unchanged, so the epoch is the only reason left for the refusal.
  engine->ui_bump_epoch(host_id);
  EXPECT_EQ(error_of("wevi_semantic_act", {{"text", "save"}, {"snapshot_token", token}}).at("code"),
            "SNAPSHOT_EPOCH_CHANGED");
  EXPECT_EQ(backend_->inputs().size(), sent);
}

TEST_F(SemanticToolsTest, AnActionWaitsForTheHostsGestureTurn) {
  set_nodes({kSaveNode});
  // Another call holds the host's turn until the test lets it go.
  std::atomic<bool> let_go{false};
  // The lambda captures nothing and takes what it needs as parameters, because a coroutine copies
  // its parameters into its own frame while captures would vanish with this temporary lambda.
  // `let_go` is passed by reference, so it has to outlive the coroutine; holder.get() below waits
  // for that end.
  auto holder = runtime_.start(
      [](std::shared_ptr<mc::McpAdapterEngine> e, std::string id, std::atomic<bool>& go) -> asio::awaitable<bool> {
        // The turn is a local of the coroutine and so lasts as long as the loop does. The deadline
        // keeps a test that stopped early from holding the line for good.
        mc::McpGestureTurn turn = co_await e->gesture_queue().wait_turn(id);
        asio::steady_timer t(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!go.load() && std::chrono::steady_clock::now() < deadline) {
          t.expires_after(5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return turn.held();
      }(engine, host_id, let_go));
  // The length counts the holder as well as those waiting. Seeing 1 before the action starts makes
  // sure that the holder is first; 2 then means the action has joined behind it.
  ASSERT_TRUE(eventually([&] { return engine->gesture_queue().line_length(host_id) == 1; }));
  const json message{{"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "wevi_semantic_act"}, {"arguments", {{"text", "save"}}}}}};
  // Started instead of run, so this thread stays free to watch the line and to release the holder
  // while the action waits.
  auto act = runtime_.start(engine->handle_raw_jsonrpc_bytes(message.dump()));
  // The action found its node and waits in line: nothing is sent yet.
  ASSERT_TRUE(eventually([&] { return engine->gesture_queue().line_length(host_id) == 2; }));
  // The single request shows that the tree is read before the turn is taken, so looking for a node
  // does not keep other gestures waiting.
  EXPECT_EQ(asks(), 1u);
  EXPECT_TRUE(backend_->inputs().empty());
  let_go = true;
  EXPECT_TRUE(holder.get());
  // The bounded wait comes before get(), so an action stuck in line shows up as a failure and not
  // as a test that hangs.
  ASSERT_EQ(act.wait_for(30s), std::future_status::ready);
  const auto reply = act.get();
  // Two layers are checked before the double dereference: whether handling succeeded, and whether
  // there is a reply at all.
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((**reply).at("result").at("isError"), false);
  EXPECT_EQ(packets_from(0, 2), (std::vector<WrpInputPacket>{WrpInputPacket::Pointer{false, 1, 32768, 32768},
                                                             WrpInputPacket::Pointer{false, 0, 32768, 32768}}));
  EXPECT_EQ(engine->gesture_queue().line_length(host_id), 0u);
}

TEST_F(SemanticToolsTest, NothingStaysPressedWhenAnActionEndsBeforeItsRelease) {
  set_nodes({kSaveNode, kPhoneNode});
  // Abandoned while it holds (the JSON-RPC call dropped once the press reached the host):
  // the client lifts what it holds.
  using namespace wevi_zivara::rt::race_operators;
  for (const bool phone : {false, true}) {
    SCOPED_TRACE(phone ? "touch" : "mouse");
    const std::size_t before = backend_->inputs().size();
    const json message{{"id", 1},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "wevi_semantic_act"},
                         {"arguments",
                          {{"target_id", phone ? "phone" : "desk"},
                           {"resource_id", phone ? "id/ok" : "save"},
                           {"action", "long_press"},
                           {"duration_ms", 3000}}}}}};
    // This coroutine does use captures, so `pressed` has to stay a named local that outlives the
    // run below. It ends as soon as one packet beyond `before` has arrived, or at the deadline.
    const auto pressed = [this, before]() -> asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (backend_->inputs().size() <= before && std::chrono::steady_clock::now() < deadline) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    // The two sides race, and the one that loses is dropped. Index 1 means that the press was seen
    // first, so the call was abandoned inside its 3,000 ms hold, with the release still to come.
    const bool abandoned = runtime_.run([](std::shared_ptr<mc::McpAdapterEngine> e, std::string m,
                                           asio::awaitable<void> press_seen) -> asio::awaitable<bool> {
      auto r = co_await (e->handle_raw_jsonrpc_bytes(std::move(m)) || std::move(press_seen));
      co_return r.index() == 1;
    }(engine, message.dump(), pressed()));
    ASSERT_TRUE(abandoned);
    const WrpInputPacket lifted =
        phone ? WrpInputPacket(WrpInputPacket::Multitouch{}) : WrpInputPacket(WrpInputPacket::Pointer{true, 0, 0, 0});
    // For the mouse the last packet must equal the pointer release exactly. For touch it only has
    // to name at least one slot and leave none active, so the test does not depend on how many
    // slots the client lists. An empty slot list would lift nothing and is not accepted.
    ASSERT_TRUE(eventually([&] {
      const auto in = backend_->inputs();
      if (in.size() < before + 2) return false;
      if (!phone) return in.back() == lifted;
      const auto* m = in.back().get<WrpInputPacket::Multitouch>();
      return m && !m->slots.empty() &&
             std::none_of(m->slots.begin(), m->slots.end(), [](const auto& s) { return s.active(); });
    }));
    EXPECT_EQ(backend_->inputs().size(), before + 2) << "the press and the release of all held";
  }

  // The session closes while the button is held: the release cannot be sent, the call
  // fails dirty, and the client holds nothing.
  const std::size_t before = backend_->inputs().size();
  // Cuts the connection once the press has been recorded, while the 1,500 ms hold is still
  // running. Cutting it sooner would fail the call before anything was pressed, and the error
  // would have no reason to be dirty.
  std::jthread cut([&] {
    if (eventually([&] { return backend_->inputs().size() > before; })) client->disconnect();
  });
  const json e = error_of("wevi_semantic_act", {{"text", "save"}, {"action", "long_press"}, {"duration_ms", 1500}});
  cut.join();
  // Dirty tells the caller that input reached the host without its counterpart, so the call cannot
  // simply be taken as not having happened.
  EXPECT_EQ(e.at("dirty"), true) << e.dump();
  EXPECT_NE(e.at("message").get<std::string>().find("disconnected"), std::string::npos) << e.dump();
  EXPECT_FALSE(client->pointer_held.load());
}

}  // namespace

// The fuzz target's element checks over its seeds (they abort on a broken rule).
TEST(SemanticFuzzChecksTest, SeedsPass) {
  // Counts the seeds that really ran, because a loop over a folder with no fitting file would
  // otherwise pass without checking anything.
  std::size_t seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(WEVI_MCP_CORE_TEST_DIR) /
                                                           "../../../fuzz/corpus/fuzz_mcp_input")) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only seeds whose first byte is 4 belong to these checks. Testing for an empty file first
    // keeps the access to that byte valid, and the byte itself is left out of what is passed on,
    // hence the + 1 and - 1 in the call.
    if (bytes.empty() || bytes[0] != 4) continue;
    wevi_fuzz_mcp_input::check_semantic(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 1, bytes.size() - 1);
    ++seeds;
  }
  EXPECT_GE(seeds, 4u);
}
