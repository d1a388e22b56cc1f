// click, drag, scroll, key and type through the real executable: against our host on a
// private Xvfb whose test window records what reaches it, in process and through the
// endpoint fixture; against a scripted gateway for the arguments sent, the click's one
// retry, the tokens remembered and the replies our tools never give; and the reuse
// window of a remembered token on an injected clock.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "app/mcp/block_on.hpp"
#include "cli/runner/screen.hpp"
#include "screen_session.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using nlohmann::json;
using wevi_cli::state::CachedSnapshotState;
using wevi_test::CliSession;

class CliInput : public wevi_test::CliScreen {
 protected:
  CliInput() : CliScreen(true) {}
  std::optional<wevi_test::SeenEvent> next(int type) {
    return window_->wait_for([type](const wevi_test::SeenEvent& e) { return e.type == type; });
  }
  // The keys pressed once `last` was, in order.
  std::vector<KeySym> presses_until(KeySym last) {
    EXPECT_TRUE(window_->wait_for([last](const wevi_test::SeenEvent& e) {
      return e.type == KeyPress && e.keysym == last;
    })) << window_->seen_text();
    std::vector<KeySym> keys;
    for (const auto& e : window_->seen())
      if (e.type == KeyPress) keys.push_back(e.keysym);
    return keys;
  }
};

TEST_P(CliInput, ClickLandsOnThePixelOfTheSnapshot) {
  const json size = first_snap_.at("snapshot_size");
  const auto before = snapshot_files();
  const auto r = cli_->run({"click", std::to_string(size[0].get<int>() / 2), std::to_string(size[1].get<int>() / 2)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(json::parse(r.out).is_object()) << r.out;
  const auto press = next(ButtonPress);
  ASSERT_TRUE(press) << window_->seen_text();
  EXPECT_EQ(press->x, 960);
  EXPECT_EQ(press->y, 540);
  EXPECT_EQ(press->button, 1u);
  ASSERT_TRUE(next(ButtonRelease));
  // Through the gateway the snap's token is used again; in process each click captures.
  EXPECT_EQ(snapshot_files(), before + (through_gateway() ? 0 : 1));
}

TEST_P(CliInput, KeysTypedTextAndThePictureAfterwards) {
  const auto key = cli_->run({"key", "x"});
  ASSERT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(presses_until(XK_x), std::vector<KeySym>{XK_x});
  window_->forget();
  const auto typed = cli_->run({"type", "hi", "--enter"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(presses_until(XK_Return), (std::vector<KeySym>{XK_h, XK_i, XK_Return}));

  const auto picture = cli_->root() / "after" / "key.png";
  const auto r = cli_->run({"key", "y", "--after-snap", picture.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json line = json::parse(r.out);
  EXPECT_EQ(line.at("after_snap_path"), picture.string());
  EXPECT_FALSE(line.contains("mime_type")) << r.out.substr(0, 300);
  const auto text = wevi_test::read_file(picture).value_or("");
  const auto png = wevi_test::decode_png({text.begin(), text.end()});
  EXPECT_GT(png.width, 0u);
  const auto saved_state = cli_->state();
  const auto* cached = saved_state.latest_snapshot_for(cli_->host().host_id);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->snapshot_token, line.at("next_snapshot_token").get<std::string>());
  EXPECT_EQ(cached->snapshot_size, (wevi_cli::state::Size{png.width, png.height}));
}

INSTANTIATE_TEST_SUITE_P(Modes, CliInput, testing::Values(false, true), wevi_test::kModeNames);

// Through a scripted gateway: the capability query answers "operate" for host "h", whose
// remembered token "cached" is 10 s old; then the replies of the case in order.
struct ActionCase {
  std::vector<std::string> words;
  std::vector<json> replies;
  std::vector<json> calls;  // {"name", "arguments"} after the capability query
  int status;
  std::string out, err;
  std::optional<CachedSnapshotState> cached = std::nullopt;  // "h"'s entry afterwards, its time aside
};

const CachedSnapshotState kSeed{"cached", {100, 50}, {1920, 1080}, {0, 0, 1920, 1080}};
const json kOperate{{"structuredContent", {{"mode", "operate"}, {"host_id", "h"}}}};
const json kOk{{"structuredContent", {{"ok", true}}}};

json call(std::string name, json arguments) { return {{"name", std::move(name)}, {"arguments", std::move(arguments)}}; }
json image(std::string_view bytes) {
  return json::array({{{"type", "image"}, {"data", wevi_zivara::ws::base64_encode(bytes)}}});
}
json tool_error(std::string code, std::string message) {
  return {{"isError", true}, {"structuredContent", {{"error", {{"code", code}, {"message", message}}}}}};
}
// "{root}" in a text as the session's folder.
std::string rooted(std::string text, const std::filesystem::path& root) {
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
    text.replace(at, 6, root.string());
  return text;
}

void expect_action_cases(std::span<const ActionCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    CliSession cli;
    wevi_test::ScopedEnv env;
    env.set("TMPDIR", cli.root().string());
    auto state = cli.state();
    state.record_snapshot(cli.data_dir(), "h", kSeed.snapshot_token, kSeed.snapshot_size, kSeed.monitor_size,
                          kSeed.crop_rect, wevi_cli::state::wall_clock_ms() - 10000);
    std::vector<json> replies{kOperate};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    ASSERT_TRUE(cli.start_scripted_sequence(replies));
    std::vector<std::string> words;
    for (const auto& w : c.words) words.push_back(rooted(w, cli.root()));
    const auto r = cli.run(words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, rooted(c.out, cli.root()));
    EXPECT_EQ(r.err, c.err);
    const auto posts = cli.posted();
    ASSERT_EQ(posts.size(), c.calls.size() + 1);
    EXPECT_EQ(posts[0].at("params").at("name"), "wevi_capabilities");
    // Compared as text: 100.0 and 100 are different arguments.
    for (std::size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(posts[i + 1].at("params").dump(), c.calls[i].dump());
    if (c.cached) {
      const auto saved_state = cli.state();
      const auto* entry = saved_state.latest_snapshot_for("h");
      ASSERT_NE(entry, nullptr);
      auto seen = *entry;
      seen.captured_at_ms = 0;
      EXPECT_EQ(seen, *c.cached);
    }
  }
}

TEST(CliInputRequests, ArgumentsSent) {
  const json pointer{{"host_id", "h"}, {"coord_space", "snapshot"}};
  auto with = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  const std::string ok_line = "{\"ok\":true}\n";
  const ActionCase cases[] = {
      {{"click", "100", "200"},
       {kOk},
       {call(
           "wevi_pointer_action",
           with(pointer,
                {{"snapshot_token", "cached"}, {"x", 100.0}, {"y", 200.0}, {"action", "click"}, {"button", "left"}}))},
       0,
       ok_line,
       ""},
      {{"click", "1", "2", "--double", "--right", "--token", " t ", "--observe-ms", "500"},
       {kOk},
       {call("wevi_pointer_action", with(pointer, {{"snapshot_token", "t"},
                                                   {"x", 1.0},
                                                   {"y", 2.0},
                                                   {"action", "double_click"},
                                                   {"button", "right"},
                                                   {"observe_after_ms", 500}}))},
       0,
       ok_line,
       ""},
      // No picture in the reply: no file and no after_snap_path.
      {{"click", "inf", "-5", "--coord-space", "monitor", "--token", "t", "--after-snap", "{root}/none.png"},
       {kOk},
       {call("wevi_pointer_action", {{"host_id", "h"},
                                     {"snapshot_token", "t"},
                                     {"x", nullptr},
                                     {"y", -5.0},
                                     {"action", "click"},
                                     {"button", "left"},
                                     {"coord_space", "monitor"},
                                     {"return_snapshot", true},
                                     {"observe_after_ms", 350}})},
       0,
       ok_line,
       ""},
      {{"drag", "1", "2", "3", "4"},
       {kOk},
       {call("wevi_pointer_action", with(pointer, {{"snapshot_token", "cached"},
                                                   {"action", "drag"},
                                                   {"x", 1.0},
                                                   {"y", 2.0},
                                                   {"to_x", 3.0},
                                                   {"to_y", 4.0},
                                                   {"duration_ms", 250}}))},
       0,
       ok_line,
       ""},
      {{"scroll", "5", "6", "--observe-ms", "500"},
       {kOk},
       {call(
           "wevi_scroll",
           with(pointer,
                {{"snapshot_token", "cached"}, {"x", 5.0}, {"y", 6.0}, {"dx", 0.0}, {"dy", -3.0}, {"unit", "ticks"}}))},
       0,
       ok_line,
       ""},
      {{"key", "ctrl+c"}, {kOk}, {call("wevi_keyboard_key", {{"host_id", "h"}, {"key", "ctrl+c"}})}, 0, ok_line, ""},
      {{"key", "a", "--modifiers", "ctrl,shift", "--after-snap", "{root}/k.png", "--observe-ms", "20"},
       {kOk},
       {call("wevi_keyboard_key", {{"host_id", "h"},
                                   {"key", "a"},
                                   {"modifiers", {"ctrl", "shift"}},
                                   {"return_snapshot", true},
                                   {"observe_after_ms", 20}})},
       0,
       ok_line,
       ""},
      // The Enter press's failure changes nothing.
      {{"type", "hello", "--enter"},
       {{{"structuredContent", {{"chars_typed", 5}}}}, {{"isError", true}}},
       {call("wevi_keyboard_type", {{"host_id", "h"}, {"text", "hello"}}),
        call("wevi_keyboard_key", {{"host_id", "h"}, {"key", "enter"}})},
       0,
       "{\"chars_typed\":5}\n",
       ""},
      {{"type", "hello", "--paste"},
       {kOk},
       {call("wevi_paste_text", {{"host_id", "h"},
                                 {"text", "hello"},
                                 {"line_ending", "preserve"},
                                 {"sync_delay_ms", 80},
                                 {"restore_clipboard", false},
                                 {"press_enter", false}})},
       0,
       ok_line,
       ""},
      {{"type", "a", "b", "--crlf", "--enter", "--sync-delay-ms", "5"},
       {kOk},
       {call("wevi_paste_text", {{"host_id", "h"},
                                 {"text", "a b"},
                                 {"line_ending", "crlf"},
                                 {"sync_delay_ms", 5},
                                 {"restore_clipboard", false},
                                 {"press_enter", true}})},
       0,
       ok_line,
       ""},
      // A typing that failed presses no Enter.
      {{"type", "x", "--enter"},
       {tool_error("TYPE_FAILED", "no focus")},
       {call("wevi_keyboard_type", {{"host_id", "h"}, {"text", "x"}})},
       1,
       "",
       "error [TYPE_FAILED]: no focus\n"},
  };
  expect_action_cases(cases);
}

TEST(CliInputRequests, ClickRetriesOnceWithAFreshSnapshot) {
  const json click_with = [] {
    return json{{"host_id", "h"},   {"snapshot_token", ""},     {"x", 1.0}, {"y", 2.0}, {"action", "click"},
                {"button", "left"}, {"coord_space", "snapshot"}};
  }();
  auto token = [&](std::string t) {
    json a = click_with;
    a["snapshot_token"] = std::move(t);
    return call("wevi_pointer_action", a);
  };
  const json expired = tool_error("SNAPSHOT_TOKEN_EXPIRED", "old");
  const json fresh{{"content", image("png")}, {"structuredContent", {{"snapshot_token", "t2"}}}};
  const json capture = call("wevi_screen_capture", {{"host_id", "h"}});
  const ActionCase cases[] = {
      {{"click", "1", "2"},
       {expired, fresh, {{"structuredContent", {{"clicked", 2}}}}},
       {token("cached"), capture, token("t2")},
       0,
       "{\"clicked\":2}\n",
       "",
       CachedSnapshotState{"t2", {0, 0}, {0, 0}, {0, 0, 0, 0}}},
      // The second answer decides.
      {{"click", "1", "2"},
       {tool_error("SNAPSHOT_EPOCH_CHANGED", "a"), fresh, tool_error("SNAPSHOT_EXPIRED", "b")},
       {token("cached"), capture, token("t2")},
       1,
       "",
       "error [SNAPSHOT_EXPIRED]: b\n"},
      // A failed capture keeps the first answer.
      {{"click", "1", "2"},
       {tool_error("SNAPSHOT_TOKEN_UNKNOWN", "first"), {{"isError", true}}},
       {token("cached"), capture},
       1,
       "",
       "error [SNAPSHOT_TOKEN_UNKNOWN]: first\n"},
      // A token given, even a blank one, is never replaced.
      {{"click", "1", "2", "--token", "t"}, {expired}, {token("t")}, 1, "", "error [SNAPSHOT_TOKEN_EXPIRED]: old\n"},
      {{"click", "1", "2", "--token", "  "},
       {expired},
       {token("cached")},
       1,
       "",
       "error [SNAPSHOT_TOKEN_EXPIRED]: old\n"},
      // Not a code of a stale token: no retry, but the token the error carries is kept
      // with the size its details name.
      {{"click", "1", "2"},
       {{{"isError", true},
         {"structuredContent",
          {{"snapshot_token", "t9"},
           {"error",
            {{"code", "SNAPSHOT_CHANGED_SINCE_TOKEN"},
             {"message", "m"},
             {"details", {{"snapshot_size", {640, 360}}}}}}}}}},
       {token("cached")},
       1,
       "",
       "error [SNAPSHOT_CHANGED_SINCE_TOKEN]: m\n",
       CachedSnapshotState{"t9", {640, 360}, {1920, 1080}, {0, 0, 1920, 1080}}},
      {{"click", "1", "2"},
       {{{"isError", true},
         {"structuredContent",
          {{"error",
            {{"code", "X"},
             {"message", "m"},
             {"details",
              {{"snapshot_token", "t8"}, {"monitor_size", {800, 600}}, {"crop_rect", {{"x", 1}, {"y", 2}}}}}}}}}}},
       {token("cached")},
       1,
       "",
       "error [X]: m\n",
       CachedSnapshotState{"t8", {100, 50}, {800, 600}, {0, 0, 1920, 1080}}},
  };
  expect_action_cases(cases);
}

// What an action's reply leaves behind, and replies no tool of ours gives.
TEST(CliInputRequests, RepliesReadAsTheRulesSay) {
  const json key_a = call("wevi_keyboard_key", {{"host_id", "h"}, {"key", "a"}});
  const ActionCase cases[] = {
      {{"key", "a"},
       {{{"structuredContent",
          {{"next_snapshot_token", "n1"},
           {"snapshot_width", 800},
           {"snapshot_height", 450},
           {"monitor_size", {1920, 1080}},
           {"monitor_width", 1},
           {"monitor_height", 1},
           {"crop_rect", {1, 2, 3, 4}}}}}},
       {key_a},
       0,
       "{\"crop_rect\":[1,2,3,4],\"monitor_height\":1,\"monitor_size\":[1920,1080],\"monitor_width\":1,"
       "\"next_snapshot_token\":\"n1\",\"snapshot_height\":450,\"snapshot_width\":800}\n",
       "",
       CachedSnapshotState{"n1", {800, 450}, {1920, 1080}, {1, 2, 3, 4}}},
      // What is missing or malformed comes from the earlier entry.
      {{"key", "a"},
       {{{"structuredContent",
          {{"next_snapshot_token", "n2"},
           {"snapshot_width", -1},
           {"monitor_size", {1, 2, 3}},
           {"monitor_width", 30},
           {"monitor_height", 20},
           {"crop_rect", {{"x", 1}, {"y", 2}, {"width", 3}}}}}}},
       {key_a},
       0,
       "{\"crop_rect\":{\"width\":3,\"x\":1,\"y\":2},\"monitor_height\":20,\"monitor_size\":[1,2,3],"
       "\"monitor_width\":30,\"next_snapshot_token\":\"n2\",\"snapshot_width\":-1}\n",
       "",
       CachedSnapshotState{"n2", {100, 50}, {30, 20}, {0, 0, 1920, 1080}}},
      // The picture after the action, named in the line in place of its type.
      {{"key", "a", "--after-snap", "{root}/after/k.png"},
       {{{"content", {7, {{"type", "image"}, {"data", 1}}, image("pic")[0]}},
         {"structuredContent", {{"mime_type", "image/png"}, {"ok", true}}}}},
       {call("wevi_keyboard_key",
             {{"host_id", "h"}, {"key", "a"}, {"return_snapshot", true}, {"observe_after_ms", 350}})},
       0,
       "{\"after_snap_path\":\"{root}/after/k.png\",\"ok\":true}\n",
       ""},
      {{"key", "a", "--after-snap", "{root}/k.png"},
       {{{"content", image("pic")}, {"structuredContent", {1, 2}}}},
       {call("wevi_keyboard_key",
             {{"host_id", "h"}, {"key", "a"}, {"return_snapshot", true}, {"observe_after_ms", 350}})},
       0,
       "[1,2]\n",
       ""},
      {{"click", "1", "2", "--token", "t"},
       {{{"isError", "true"}, {"structuredContent", {{"ok", 1}}}}},
       {call("wevi_pointer_action", {{"host_id", "h"},
                                     {"snapshot_token", "t"},
                                     {"x", 1.0},
                                     {"y", 2.0},
                                     {"action", "click"},
                                     {"button", "left"},
                                     {"coord_space", "snapshot"}})},
       0,
       "{\"ok\":1}\n",
       ""},
      {{"key", "a"}, {json::object()}, {key_a}, 0, "null\n", ""},
      {{"key", "a"}, {{{"isError", true}}}, {key_a}, 1, "", "error [EXECUTION_FAILED]: MCP tool execution failed\n"},
      {{"key", "a"},
       {tool_error("BAD\x07", "line\nnext\xC2\x9B")},
       {key_a},
       1,
       "",
       "error [BAD\xEF\xBF\xBD]: line\xEF\xBF\xBDnext\xEF\xBF\xBD\n"},
      {{"scroll", "1", "2"},
       {tool_error("SNAPSHOT_TOKEN_EXPIRED", "old")},
       {call("wevi_scroll", {{"host_id", "h"},
                             {"snapshot_token", "cached"},
                             {"x", 1.0},
                             {"y", 2.0},
                             {"dx", 0.0},
                             {"dy", -3.0},
                             {"unit", "ticks"},
                             {"coord_space", "snapshot"}})},
       1,
       "",
       "error [SNAPSHOT_TOKEN_EXPIRED]: old\n"},
  };
  expect_action_cases(cases);
}

// The picture cannot be written: the error line and nothing on standard output; the
// token of the reply is kept all the same.
TEST(CliInputRequests, UnwritablePictureAfterTheAction) {
  CliSession cli;
  ASSERT_TRUE(cli.start_scripted_sequence(
      {kOperate, {{"content", image("pic")}, {"structuredContent", {{"next_snapshot_token", "n3"}}}}}));
  wevi_test::write_file(cli.root() / "file", "");
  const auto r = cli.run({"key", "a", "--after-snap", (cli.root() / "file" / "k.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: failed to create parent directory ")) << r.err;
  const auto saved_state = cli.state();
  const auto* entry = saved_state.latest_snapshot_for("h");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->snapshot_token, "n3");
}

std::uint64_t g_now_ms = 0;
std::uint64_t test_clock() { return g_now_ms; }

// The remembered token through the gateway, by its age on an injected clock.
TEST(CliTokenReuse, UsedAgainForUpTo290Seconds) {
  CliSession cli;
  wevi_test::ScopedEnv env;
  env.set("TMPDIR", cli.root().string());
  ASSERT_TRUE(cli.start_scripted({{"content", image("png")}, {"structuredContent", {{"snapshot_token", "fresh"}}}}));
  wevi_zivara::rt::Runtime runtime(2);
  namespace mcp = wevi_zivara_app_lib::mcp;
  auto dispatcher = mcp::block_on(runtime.executor(), wevi_cli::runner::Dispatcher::connect_auto(cli.data_dir()));
  ASSERT_TRUE(dispatcher->gui_http_proxy());
  constexpr std::uint64_t kRecorded = 1'000'000'000;
  const struct {
    std::uint64_t now;
    std::optional<std::string> given;
    std::string token;
  } cases[] = {
      {kRecorded + 290000, std::nullopt, "cached"}, {kRecorded + 290001, std::nullopt, "fresh"},
      {kRecorded - 5000, std::nullopt, "cached"},  // a clock behind the entry: age 0
      {kRecorded + 290001, " given ", "given"},     {kRecorded + 290000, " \t", "cached"},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now - kRecorded);
    wevi_cli::runner::RunnerContext ctx{cli.data_dir(), {}, *dispatcher};
    ctx.state.record_snapshot(cli.data_dir(), "h", "cached", {1, 1}, {1, 1}, {0, 0, 1, 1}, kRecorded);
    g_now_ms = c.now;
    const auto token = mcp::block_on(
        runtime.executor(), wevi_cli::runner::resolve_or_capture_snapshot_token(ctx, "h", c.given, test_clock));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, c.token);
    const auto posts = cli.posted();
    if (c.token == "fresh") {
      ASSERT_EQ(posts.size(), calls + 1);
      EXPECT_EQ(posts.back().at("params"), (json{{"name", "wevi_screen_capture"}, {"arguments", {{"host_id", "h"}}}}));
      EXPECT_EQ(ctx.state.latest_snapshot_for("h")->snapshot_token, "fresh");
    }
    calls = posts.size();
  }
  EXPECT_EQ(calls, 1u);
}

// In process the engine knows no token of an earlier command: it captures, whatever the
// state holds (here for a host it cannot reach, so the capture's failure comes back).
TEST(CliTokenReuse, InProcessAlwaysCaptures) {
  CliSession cli;
  wevi_zivara::rt::Runtime runtime(2);
  namespace mcp = wevi_zivara_app_lib::mcp;
  auto dispatcher = mcp::block_on(runtime.executor(), wevi_cli::runner::Dispatcher::connect_auto(cli.data_dir()));
  ASSERT_FALSE(dispatcher->gui_http_proxy());
  wevi_cli::runner::RunnerContext ctx{cli.data_dir(), {}, *dispatcher};
  ctx.state.record_snapshot(cli.data_dir(), "h", "cached", {1, 1}, {1, 1}, {0, 0, 1, 1});
  const auto token =
      mcp::block_on(runtime.executor(), wevi_cli::runner::resolve_or_capture_snapshot_token(ctx, "h", std::nullopt));
  EXPECT_FALSE(token) << *token;
  EXPECT_EQ(ctx.state.latest_snapshot_for("h")->snapshot_token, "cached");
}

}  // namespace
