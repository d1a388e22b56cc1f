// The UI tree and display tools over real clients of our host session server with the host
// tests' fake backend, which gives what our Linux host never sends: accessibility trees,
// display modes and their failures; the refusals of headless and unpermitted targets.
#include <gtest/gtest.h>

#include "support/test_screen.hpp"
#include "tools_fixture.hpp"

namespace {

using namespace wevi_test::mcp_core;
using nlohmann::json;
namespace srv = wevi_zivara::server;

// MCP itself is allowed on every target built here, while the accessibility and screen-capture
// flags vary independently, so a test can tell which one caused a refusal. The 24 Hz rate lies
// below the 30 that stored snapshots are expected to hold, which makes the raise visible.
wevi_proto::ZivaraTargetSummary ui_target(std::string id, std::uint32_t w, std::uint32_t h, bool a11y,
                                          bool screen_capture = true) {
  auto t = wevi_test::client::target(std::move(id));
  t.name = "Screen " + t.id;
  t.resolution = {w, h};
  t.refresh_rate = 24;
  t.capabilities.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  t.capabilities.mcp.emplace();
  t.capabilities.mcp->mcp_allowed = true;
  t.capabilities.mcp->allow_screen_capture = screen_capture;
  t.capabilities.mcp->supports_a11y_tree = a11y;
  return t;
}

class UiToolsTest : public ToolsFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // "server" is headless by its node kind although it has a full resolution. "dark" is the
    // reverse, a desktop kind with a size of 0 by 0, so each shows one of the two signs of a
    // headless target alone.
    auto server = ui_target("server", 1920, 1080, true, false);
    server.capabilities.node_kind = wevi_proto::ZivaraNodeKind::LinuxServer;
    // The order matters: calls without a target_id are expected to use "display-0", and the
    // display test reads entries 0 and 3 of the returned list by position.
    backend_->set_targets({ui_target("display-0", 1280, 720, true), ui_target("plain", 1920, 1080, false),
                           ui_target("dark", 0, 0, true), server, ui_target("private", 1920, 1080, true, false)});
    start();
    client = live();
    // live() records a failed connection but returns null, so this fatal check is what keeps the
    // tests from dereferencing a null client.
    ASSERT_TRUE(client);
  }
  static json unsupported(const std::string& message) { return refusal("CAPABILITY_UNSUPPORTED", message); }
  // The width and height are the monitor size carried in the host's reply, separate from the
  // target's resolution. Passing 0, 0 stands for a reply without a size.
  void set_tree(std::uint32_t w, std::uint32_t h, std::vector<wevi_proto::UiNodeSummary> nodes, bool truncated) {
    backend_->set_ui_tree(srv::UiTree{"Editor — notes.txt", w, h, std::move(nodes), truncated});
  }
  // The serial number of a token "snap_<n>_<hex>".
  static std::uint64_t token_serial(const json& token) {
    const std::string t = token.get<std::string>();
    EXPECT_TRUE(t.starts_with("snap_")) << t;
    // 13 is the last underscore plus twelve characters. In "snap_42_0123456789ab" the length is 20
    // and the last underscore is at index 7.
    EXPECT_EQ(t.size() - t.rfind('_'), 13u) << t;
    // The number starts after the five characters of "snap_". With the last underscore at index 7,
    // two characters are taken, "42". stoull throws if no digits stand there.
    return std::stoull(t.substr(5, t.rfind('_') - 5));
  }

  mc::ClientHandle client;
};

const std::string kHeadlessTree = "headless server has no GUI semantic tree; use wevi_exec_command or wevi_term_*";
const std::string kNoA11y =
    "target does not expose semantic accessibility tree (supports_a11y_tree=false); use wevi_screen_capture or "
    "terminal tools";
const std::string kHeadlessDisplays = "headless server has no graphical displays; use wevi_exec_command or wevi_term_*";

TEST_F(UiToolsTest, TreeNodesCentresAndQuery) {
  // The nodes cover the edge cases of a centre: a box starting left of the monitor, one running
  // past its corner, a negative width and an empty box. The window has depth 0, so ui_node leaves
  // it not clickable.
  set_tree(
      1920, 1080,
      {ui_node("w1", "window", "Editor", "", {0, 0, 1920, 1080}, 0),
       ui_node("b1", "push_button", "Ok", "", {-20, 10, 100, 40}),
       ui_node("b2", "ok_button", "Apply", "", {1900, 1070, 200, 100}),
       ui_node("e1", "edit", "", "okay then", {100, 100, -50, 30}), ui_node("ok", "label", "Name", "", {10, 10, 0, 0})},
      true);
  // The reply's monitor is larger than the target's resolution: the reply's size counts.
  json r = ok("wevi_ui_tree", json::object());
  EXPECT_EQ(r.at("root_window"), "Editor — notes.txt");
  EXPECT_EQ(r.at("monitor_width"), 1920);
  EXPECT_EQ(r.at("monitor_height"), 1080);
  EXPECT_EQ(r.at("count"), 5);
  EXPECT_EQ(r.at("truncated"), true);
  // The epoch is the engine's current one for this host. Looking a token up later takes the same
  // value, so the reply has to carry it.
  EXPECT_EQ(r.at("epoch"), engine->effective_triad_and_lease(client->identity.host_id, false).first.epoch);
  const json& nodes = r.at("nodes");
  ASSERT_EQ(nodes.size(), 5u);
  // The bounds come back as the host sent them, negative x included; only the centre is computed:
  // -20 + 100 / 2 = 30 and 10 + 40 / 2 = 30.
  EXPECT_EQ(nodes[1], json::parse(R"({"bounds":[-20,10,100,40],"center":[30,30],"clickable":true,"depth":1,
      "enabled":true,"focused":false,"id":"b1","role":"push_button","title":"Ok","value":""})"));
  // The raw centre is 1900 + 100 = 2000 and 1070 + 50 = 1120. Coordinates run from 0 to size minus
  // one, hence 1919 and 1079.
  EXPECT_EQ(nodes[2].at("center"), json::parse("[1919,1079]")) << "kept on the monitor";
  // With the width taken as 0, x stays at 100, while y is still halved normally: 100 + 30 / 2 =
  // 115.
  EXPECT_EQ(nodes[3].at("center"), json::parse("[100,115]")) << "a negative width counts as 0";
  EXPECT_EQ(nodes[4].at("center"), json::parse("[10,10]"));
  EXPECT_EQ(nodes[0].at("depth"), 0);

  // The query: trimmed, lowered, looked for in title, value and role, never in the id.
  r = ok("wevi_ui_tree", {{"query", "  OK \n"}});
  std::vector<std::string> ids;
  for (const auto& n : r.at("nodes")) ids.push_back(n.at("id"));
  // Each match comes from a different field: b1 by its title, b2 by its role "ok_button", e1 by
  // its value "okay then". The node whose id is "ok" must be absent, and the host's order is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2", "e1"}));
  // The count is taken after filtering, so it agrees with the nodes returned and not with the five
  // the host sent.
  EXPECT_EQ(r.at("count"), 3);
  EXPECT_EQ(ok("wevi_ui_tree", {{"query", "   "}}).at("count"), 5) << "blank is no query";
  r = ok("wevi_ui_tree", {{"query", "nothing like it"}});
  EXPECT_EQ(r.at("count"), 0);
  EXPECT_EQ(r.at("nodes"), json::array());
  EXPECT_EQ(r.at("truncated"), true) << "the host's flag, whatever the filter kept";
  // A query that keeps nothing still yields a snapshot token, since the token describes the
  // monitor and not the matching nodes.
  EXPECT_TRUE(r.at("snapshot_token").is_string());

  // A reply without a monitor size takes the target's.
  set_tree(0, 0, {ui_node("b1", "push_button", "Ok", "", {1270, 700, 40, 40})}, false);
  r = ok("wevi_ui_tree", json::object());
  EXPECT_EQ(r.at("monitor_width"), 1280);
  EXPECT_EQ(r.at("monitor_height"), 720);
  // The raw centre is 1270 + 20 = 1290 and 700 + 20 = 720. The second is just one past the last
  // row, so this also pins the limit at 719 rather than 720.
  EXPECT_EQ(r.at("nodes")[0].at("center"), json::parse("[1279,719]"));
  EXPECT_EQ(r.at("truncated"), false);
}

TEST_F(UiToolsTest, TreeSnapshotTokensAreStoredAndConsecutive) {
  set_tree(1920, 1080, {ui_node("b1", "push_button", "Ok", "", {0, 0, 10, 10})}, false);
  const json first = ok("wevi_ui_tree", json::object());
  const json second = ok("wevi_ui_tree", json::object());
  // Exactly one more means that each tree call takes one serial number and that an unchanged tree
  // does not reuse the earlier token.
  EXPECT_EQ(token_serial(second.at("snapshot_token")), token_serial(first.at("snapshot_token")) + 1);
  const std::string& host_id = client->identity.host_id;
  // A token is looked up together with its host, target and epoch, so the test passes the epoch
  // returned with that same token.
  const auto meta = engine->snapshots().get_by_token(second.at("snapshot_token").get<std::string>(), host_id,
                                                     "display-0", second.at("epoch").get<std::uint64_t>());
  ASSERT_TRUE(meta);
  // The stored size is the 1920 by 1080 of the host's reply, not the target's 1280 by 720. Clicks
  // and centres must share one coordinate space.
  EXPECT_EQ(meta->monitor_width, 1920u);
  EXPECT_EQ(meta->monitor_height, 1080u);
  // A tree is not scaled, so the snapshot has the monitor's own size and counts as covering all of
  // it.
  EXPECT_EQ(meta->snapshot_width, 1920u);
  EXPECT_EQ(meta->snapshot_height, 1080u);
  EXPECT_TRUE(meta->covers_whole_monitor());
  // A tree snapshot has no picture, so there is nothing to hash, and both hashes must be empty
  // rather than zero.
  EXPECT_FALSE(meta->dhash64);
  EXPECT_FALSE(meta->issued_dhash64);
  EXPECT_EQ(meta->frame_seq, 1u) << "no frame yet";
  EXPECT_EQ(meta->refresh_rate, 30u) << "24 Hz raised to 30";
  EXPECT_EQ(meta->captured_at, meta->renewed_at);
  // Fresh, it is accepted as it is.
  const auto looked =
      engine->snapshots().lookup_for_elastic_validation(meta->snapshot_token, host_id, "display-0", meta->epoch,
                                                        wevi_zivara::rt::system_clock().unix_millis(), std::nullopt);
  ASSERT_TRUE(looked) << looked.error().message;
  EXPECT_FALSE(looked->second);
}

TEST_F(UiToolsTest, TreeLimitsReachTheHost) {
  set_tree(1920, 1080, {}, false);
  struct Case {
    json args;
    std::uint8_t depth;
    std::uint16_t nodes;
    bool clickable_only;
  };
  // The first row pins the defaults used when no argument is given. The last shows that 7.0 counts
  // as an integer, while 7.5 and the string "7" are refused below.
  const std::vector<Case> cases = {
      {json::object(), 8, 128, false},
      {{{"max_depth", 1}, {"max_nodes", 8}}, 1, 8, false},
      {{{"max_depth", 12}, {"max_nodes", 256}, {"clickable_only", true}}, 12, 256, true},
      {{{"max_depth", 7.0}, {"max_nodes", 100}, {"clickable_only", false}}, 7, 100, false},
  };
  // The result is discarded, but ok() still checks that each call succeeded. The backend records
  // what it was asked, and that is read afterwards.
  for (const auto& c : cases) ok("wevi_ui_tree", c.args);
  // Limits outside the schema's bounds reach nothing.
  for (const json& args : {json{{"max_depth", 0}}, json{{"max_depth", 99}}, json{{"max_depth", "7"}},
                           json{{"max_depth", 7.5}}, json{{"max_nodes", 3}}, json{{"clickable_only", "true"}}})
    EXPECT_EQ(error_of("wevi_ui_tree", args).at("code"), "INVALID_ARGUMENT") << args.dump();
  const auto asks = backend_->ui_tree_asks();
  // An equal count proves that the six invalid calls never reached the backend. It is fatal
  // because the loop below indexes `asks` by the position of each case.
  ASSERT_EQ(asks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args.dump());
    EXPECT_EQ(asks[i].max_depth, cases[i].depth);
    EXPECT_EQ(asks[i].max_nodes, cases[i].nodes);
    EXPECT_EQ(asks[i].clickable_only, cases[i].clickable_only);
  }
}

TEST_F(UiToolsTest, TreeRefusals) {
  set_tree(1920, 1080, {}, false);
  // Headless before the scope: the server target has no screen-capture permission either.
  EXPECT_EQ(error_of("wevi_ui_tree", {{"target_id", "server"}}), unsupported(kHeadlessTree));
  // "dark" grants both screen capture and the accessibility tree, so its empty resolution alone
  // makes it headless.
  EXPECT_EQ(error_of("wevi_ui_tree", {{"target_id", "dark"}}), unsupported(kHeadlessTree));
  // "private" exposes a tree but denies screen capture, which shows that reading the tree needs
  // the capture permission too.
  EXPECT_EQ(error_of("wevi_ui_tree", {{"target_id", "private"}}).at("code"), "MCP_SCOPE_DENIED");
  EXPECT_EQ(error_of("wevi_ui_tree", {{"target_id", "plain"}}), unsupported(kNoA11y));
  EXPECT_TRUE(backend_->ui_tree_asks().empty()) << "no refused call asked the host";

  // The host's own refusals come back as its text says.
  backend_->refuse_mcp = true;
  // The same backend flag gives PERM_MCP_DISABLED for a command in the terminal tests; for the
  // tree it comes back as MCP_SCOPE_DENIED.
  EXPECT_EQ(error_of("wevi_ui_tree", json::object()).at("code"), "MCP_SCOPE_DENIED");
  // The refusal must be lifted first, or the next call would report it and not the failure of the
  // tree itself.
  backend_->refuse_mcp = false;
  // The backend supplies only the bare text. The reply has the code as its own field and also as a
  // prefix of the message.
  backend_->set_ui_tree(std::unexpected(std::string("AT-SPI bus unreachable")));
  EXPECT_EQ(error_of("wevi_ui_tree", json::object()), unsupported("CAPABILITY_UNSUPPORTED: AT-SPI bus unreachable"));

  // The pause comes last because it stays on for this host and would hide every refusal tested
  // above.
  engine->ui_set_human_pause(client->identity.host_id, true);
  EXPECT_EQ(error_of("wevi_ui_tree", {{"target_id", "server"}}).at("code"), "PAUSED_BY_HUMAN") << "the pause first";
  EXPECT_EQ(error_of("wevi_capture_displays", {{"target_id", "server"}}).at("code"), "PAUSED_BY_HUMAN");
}

TEST_F(UiToolsTest, CaptureDisplaysWithAndWithoutModes) {
  const std::uint32_t w = 1280, h = 720;
  // Each pixel takes four bytes, 3,686,400 in all. One solid opaque colour lets the returned
  // picture be checked exactly, whatever size it is scaled to.
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = wevi_test::kSnapshotBlue.r;
    rgba[i + 1] = wevi_test::kSnapshotBlue.g;
    rgba[i + 2] = wevi_test::kSnapshotBlue.b;
    rgba[i + 3] = 255;
  }
  backend_->set_frame(w, h, std::move(rgba), 7);

  // The host lists no modes: null, and the snapshot all the same.
  json r = ok("wevi_capture_displays", {{"max_edge", 320}});
  EXPECT_EQ(r.at("display_modes"), nullptr);
  EXPECT_EQ(r.at("width"), 320);
  // The longer edge becomes 320 and the other follows the aspect ratio: 720 x 320 / 1280 = 180.
  // The monitor size below stays unscaled, so positions in the picture can be mapped back.
  EXPECT_EQ(r.at("height"), 180);
  EXPECT_EQ(r.at("snapshot_size"), json::parse("[320,180]"));
  EXPECT_EQ(r.at("monitor_size"), json::parse("[1280,720]"));
  EXPECT_EQ(r.at("monitor_width"), 1280);
  EXPECT_EQ(r.at("monitor_height"), 720);
  // Without include_thumbnails the tool still takes a snapshot and issues a token, but returns no
  // picture data.
  EXPECT_FALSE(r.contains("mime_type"));
  EXPECT_FALSE(r.contains("image_base64"));
  ASSERT_EQ(r.at("displays").size(), 5u) << "every target of the host";
  EXPECT_EQ(r.at("displays")[0], json::parse(R"({"name":"Screen display-0","node_kind":"linux_desktop",
      "refresh_rate":24,"resolution":[1280,720],"target_id":"display-0"})"));
  // Entry 3 is "server" in the order given in SetUp. Headless and unpermitted targets are listed
  // too, although capturing them is refused.
  EXPECT_EQ(r.at("displays")[3].at("node_kind"), "linux_server");
  EXPECT_TRUE(engine->snapshots().get_by_token(r.at("snapshot_token").get<std::string>(), client->identity.host_id,
                                               "display-0", r.at("epoch").get<std::uint64_t>()));

  // Modes listed; the picture comes as an image block.
  backend_->set_display_modes(srv::DisplayModes{{{1280, 720, true}, {1024, 768, false}},
                                                wevi_proto::DisplayResolutionOption{1024, 768, false},
                                                wevi_proto::DisplayResolutionOption{1280, 720, true}});
  // call() is used here instead of ok(), because the picture lies in the "content" array and ok()
  // returns only the structured part.
  const json whole = call("wevi_capture_displays", {{"include_thumbnails", true}});
  ASSERT_EQ(whole.at("isError"), false) << whole.dump();
  r = whole.at("structuredContent");
  // The modes are an array read by position: first the two single modes as bare width and height
  // pairs, then the full list as objects with their native flag.
  EXPECT_EQ(r.at("display_modes"), json::parse(R"([[1024,768],[1280,720],
      [{"height":720,"is_native":true,"width":1280},{"height":768,"is_native":false,"width":1024}]])"));
  EXPECT_EQ(r.at("width"), 640) << "640 by default";
  EXPECT_EQ(r.at("mime_type"), "image/png");
  // The image is the second content block, so index 0 holds something else and must not be taken
  // for the picture.
  const auto& image = whole.at("content").at(1);
  EXPECT_EQ(image.at("type"), "image");
  const auto png = wevi_test::decode_png_base64(image.at("data").get<std::string>());
  EXPECT_EQ(png.width, 640u);
  EXPECT_EQ(png.height, 360u);
  // Scaling a solid frame creates no new colours and PNG is lossless, so the share can be compared
  // with exactly 1.0.
  EXPECT_EQ(wevi_test::share_of_colour(png, wevi_test::kSnapshotBlue), 1.0);

  // A failing modes request is left out as well.
  backend_->set_display_modes(std::unexpected(std::string("xrandr failed")));
  // A failed modes request looks the same to the caller as a host that lists none, and the capture
  // itself still succeeds.
  EXPECT_EQ(ok("wevi_capture_displays", json::object()).at("display_modes"), nullptr);
}

// No frame is set in this test, so a capture that got through would end in CAPTURE_UNAVAILABLE.
// The first three calls report other errors, which shows that those checks come before the
// capture. The last error is written out in full because it is retryable, and refusal() builds
// only errors that are not.
TEST_F(UiToolsTest, CaptureDisplaysRefusals) {
  EXPECT_EQ(error_of("wevi_capture_displays", {{"target_id", "server"}}), unsupported(kHeadlessDisplays));
  EXPECT_EQ(error_of("wevi_capture_displays", {{"target_id", "dark"}}), unsupported(kHeadlessDisplays));
  EXPECT_EQ(error_of("wevi_capture_displays", {{"target_id", "private"}}).at("code"), "MCP_SCOPE_DENIED");
  // The accessibility flag is no concern of this tool: the failure is the capture's own,
  // unchanged (the fake backend has no frame).
  EXPECT_EQ(error_of("wevi_capture_displays", {{"target_id", "plain"}}),
            (json{{"code", "CAPTURE_UNAVAILABLE"},
                  {"dirty", false},
                  {"message", "no frame currently available from remote display"},
                  {"retryable", true}}));
}

}  // namespace
