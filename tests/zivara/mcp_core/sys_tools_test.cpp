// The port-forward, system-state and clipboard tools over real clients of our host session
// server (the host tests' fake backend), called through the JSON-RPC front; forwards reach
// a Python echo server through the host.
#include <gtest/gtest.h>

#include "support/tcp_echo.hpp"
#include "tools_fixture.hpp"

namespace {

using namespace wevi_test::mcp_core;
using nlohmann::json;

// Builds a target whose clipboard and terminal rights can be switched off one by one, while MCP
// itself stays allowed. A refusal on such a target then comes from the missing right.
wevi_proto::ZivaraTargetSummary sys_target(std::string id, bool clipboard, bool terminal_exec) {
  auto t = wevi_test::client::target(std::move(id));
  t.resolution = {1920, 1080};
  t.capabilities.transfer.clipboard_sync = clipboard;
  // The optional has to hold a value before the next two lines write through it.
  t.capabilities.mcp.emplace();
  t.capabilities.mcp->mcp_allowed = true;
  t.capabilities.mcp->allow_terminal_exec = terminal_exec;
  return t;
}

// Gives each test a host with two targets: "display-0", which has every right used here and is
// taken when a call names no target, and "bare", which has neither clipboard nor terminal rights.
// Sessions begin in view mode, so tests raise the mode where a tool needs it.
class SysToolsTest : public ToolsFixture {
 protected:
  // Starts from ClientFixture's set-up and fills in the backend itself; targets and the terminal
  // switch are set before start().
  void SetUp() override {
    ClientFixture::SetUp();
    auto paths = sys_target("display-0", true, true);
    paths.capabilities.terminal.emplace();
    paths.capabilities.terminal->known_paths =
        wevi_proto::KnownUserPaths{"/home/u", "/home/u/Desktop", "/home/u/Downloads", std::nullopt, "/tmp"};
    backend_->set_targets({paths, sys_target("bare", false, false)});
    backend_->terminals = true;  // the host's tunnels are on with its terminals
    start();
  }
  // Sets the mode on the engine directly, not through a tool call. A failed ASSERT leaves only
  // this helper, so the calling test still runs on.
  void set_mode(const std::string& host_id, mc::McpControlMode mode) {
    ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, mode, std::nullopt, std::nullopt));
  }
};

TEST_F(SysToolsTest, TunnelOpenChecksInOrder) {
  const auto client = live();
  ASSERT_TRUE(client);
  const std::string id = client->identity.host_id;
  const json base{{"zivara_host", "127.0.0.1"}, {"zivara_port", 9}};
  // The arguments are valid, so the mode is the only reason to refuse.
  EXPECT_EQ(error_of("wevi_tunnel_open", base),
            refusal("MODE_VIEW_ONLY",
                    "session is currently in 'view' mode; call wevi_set_mode with mode='background' (or "
                    "mode='operate') first"));
  set_mode(id, mc::McpControlMode::Background);
  json bare = base;
  bare["target_id"] = "bare";
  // The mode now suffices, but "bare" lacks the terminal right, which opening a tunnel also
  // requires.
  EXPECT_EQ(error_of("wevi_tunnel_open", bare).at("code"), "MCP_SCOPE_DENIED");

  // Changes a copy of the valid call, so each case has one fault. It can replace or add keys but
  // not remove them; cases with a missing argument are therefore written out.
  const auto with = [&](json changes) {
    json a = base;
    a.update(changes);
    return a;
  };
  // Two layers answer here. Type, range and presence are refused by the schema, which names the
  // field; an empty host or a non-loopback address fits the schema and is refused by the tool.
  const std::vector<std::pair<json, json>> cases = {
      {with({{"zivara_host", ""}}),
       refusal("INVALID_ARGUMENT", "missing or empty required string argument 'zivara_host'")},
      {json{{"zivara_port", 9}}, schema_refusal("zivara_host", "missing required argument 'zivara_host'")},
      {with({{"zivara_port", 0}}), schema_refusal("zivara_port", "argument 'zivara_port' must be at least 1, got 0")},
      {with({{"zivara_port", 65536}}),
       schema_refusal("zivara_port", "argument 'zivara_port' must be at most 65535, got 65536")},
      {with({{"zivara_port", "8080"}}),
       schema_refusal("zivara_port", "argument 'zivara_port' must be an integer, not a string")},
      {with({{"zivara_port", 80.5}}),
       schema_refusal("zivara_port", "argument 'zivara_port' must be an integer, not a number with a fraction")},
      {json{{"zivara_host", "127.0.0.1"}}, schema_refusal("zivara_port", "missing required argument 'zivara_port'")},
      {with({{"local_port", 70000}}),
       schema_refusal("local_port", "argument 'local_port' must be at most 65535, got 70000")},
      {with({{"bind_ip", "0.0.0.0"}}),
       refusal("INVALID_ARGUMENT",
               "non-loopback bind_ip '0.0.0.0' is forbidden; bind_ip must be a loopback address (127.0.0.1 or ::1)")},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(error_of("wevi_tunnel_open", args), expected) << args.dump();
  EXPECT_TRUE(client->list_local_port_forwards().empty()) << "no refused call opened anything";

  // This same call passes the mode and scope checks by now, so the pause alone stops it.
  engine->ui_set_human_pause(id, true);
  EXPECT_EQ(error_of("wevi_tunnel_open", base).at("code"), "PAUSED_BY_HUMAN");
}

TEST_F(SysToolsTest, ForwardsCarryBytesAndAreListedAndClosed) {
  wevi_test::TcpEcho echo;
  // Port 0 means that the echo server did not start.
  ASSERT_NE(echo.port, 0) << echo.peer.describe();
  const auto client = live();
  ASSERT_TRUE(client);
  const std::string id = client->identity.host_id;
  set_mode(id, mc::McpControlMode::Background);

  // No local port picks one; "localhost" binds 127.0.0.1.
  const json plain =
      ok("wevi_tunnel_open", {{"zivara_host", "127.0.0.1"}, {"zivara_port", echo.port}, {"bind_ip", "localhost"}})
          .at("tunnel");
  EXPECT_EQ(plain.at("host_id"), id);
  // The call named no target, so the default one is reported.
  EXPECT_EQ(plain.at("target_id"), "display-0");
  EXPECT_EQ(plain.at("zivara_host"), "127.0.0.1");
  EXPECT_EQ(plain.at("zivara_port"), echo.port);
  // An absent label is listed as null, whereas an absent time to live leaves its key out
  // altogether.
  EXPECT_EQ(plain.at("label"), nullptr);
  EXPECT_FALSE(plain.contains("expires_at_ms"));
  const auto port = plain.at("local_port").get<std::uint16_t>();
  EXPECT_NE(port, 0);
  EXPECT_EQ(plain.at("local_addr"), "127.0.0.1:" + std::to_string(port));

  // The shortest time to live, 5 s; one below it is refused.
  for (const int ttl : {5, 4}) {
    const json args{{"zivara_host", "127.0.0.1"}, {"zivara_port", echo.port}, {"ttl_secs", ttl}, {"label", "short"}};
    if (ttl < 5) {
      // The refusal comes from the schema, so its details name the field.
      EXPECT_EQ(error_of("wevi_tunnel_open", args).at("details"), (json{{"field", "ttl_secs"}}));
      continue;
    }
    const json t = ok("wevi_tunnel_open", args).at("tunnel");
    EXPECT_EQ(t.at("label"), "short");
    // 5 s is 5000 ms, counted from the creation time in the same reply.
    EXPECT_EQ(t.at("expires_at_ms").get<std::uint64_t>(), t.at("created_at_ms").get<std::uint64_t>() + 5000) << ttl;
  }

  // Large enough that the bytes cannot be expected to travel in one piece, so the forward has to
  // keep their order over many reads.
  const std::string payload(200'000, 'z');
  const auto back = wevi_test::echo_round_trip(port, payload);
  ASSERT_TRUE(back) << echo.peer.describe();
  EXPECT_EQ(*back, payload);

  json listed = ok("wevi_tunnel_list", json::object()).at("tunnels");
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  // The null label tells the first forward from the one named "short"; the list's order is not
  // relied on.
  const auto first = std::find_if(listed.begin(), listed.end(), [&](const json& t) { return t.at("label").is_null(); });
  ASSERT_NE(first, listed.end());
  EXPECT_EQ(first->at("total_connections"), 1);
  // The whole payload has already come back, so everything sent must have been counted. The
  // receiving count is polled instead.
  EXPECT_EQ(first->at("bytes_tx"), payload.size());
  // A host id of blanks counts as none given.
  EXPECT_TRUE(wevi_test::wait_until([&] {
    const json again = ok("wevi_tunnel_list", {{"host_id", "   "}}).at("tunnels");
    return std::any_of(again.begin(), again.end(), [&](const json& t) { return t.at("bytes_rx") == payload.size(); });
  })) << "the host's bytes are counted as they arrive";

  // The 16-forward limit is the client's, passed through.
  for (int i = 2; i < 16; ++i) ok("wevi_tunnel_open", {{"zivara_host", "127.0.0.1"}, {"zivara_port", echo.port}});
  // Two forwards were open and the loop added 14, so this would be the 17th. The count includes
  // the one with the short time to live.
  EXPECT_EQ(error_of("wevi_tunnel_open", {{"zivara_host", "127.0.0.1"}, {"zivara_port", echo.port}}).at("message"),
            "SESSION_LIMIT: maximum concurrent local port forwards (16) reached");

  // "all": false is treated like leaving it out.
  EXPECT_EQ(error_of("wevi_tunnel_close", {{"all", false}}),
            refusal("INVALID_ARGUMENT", "wevi_tunnel_close requires either 'tunnel_id' or 'all': true"));
  // Closing an unknown id is no error; the count of 0 tells the caller that nothing matched.
  EXPECT_EQ(ok("wevi_tunnel_close", {{"tunnel_id", "fwd-unknown"}}).at("closed_count"), 0);
  EXPECT_EQ(
      ok("wevi_tunnel_close", {{"tunnel_id", " " + plain.at("tunnel_id").get<std::string>() + " "}}).at("closed_count"),
      1);
  EXPECT_FALSE(wevi_test::echo_round_trip(port, "gone", std::chrono::seconds(5))) << "its listener is closed";
  // With "all" set the id is not used as a filter: 16 less the one just closed gives 15.
  EXPECT_EQ(ok("wevi_tunnel_close", {{"all", true}, {"tunnel_id", "fwd-unknown"}}).at("closed_count"), 15);
  EXPECT_EQ(ok("wevi_tunnel_list", {{"host_id", id}}).at("tunnels"), json::array());

  set_mode(id, mc::McpControlMode::View);
  // No forward is left, and the call is still refused: the mode is checked before there is
  // anything to close.
  EXPECT_EQ(error_of("wevi_tunnel_close", {{"all", true}}).at("code"), "MODE_VIEW_ONLY");
  engine->ui_set_human_pause(id, true);
  EXPECT_EQ(error_of("wevi_tunnel_list", {{"host_id", id}}).at("code"), "PAUSED_BY_HUMAN");
  EXPECT_EQ(ok("wevi_tunnel_list", json::object()).at("tunnels"), json::array()) << "no pause check without a host";
}

TEST_F(SysToolsTest, ListWithoutHostTakesEveryLiveClient) {
  const auto a = live();
  const auto b = live();
  ASSERT_TRUE(a && b);
  // Opened on the clients themselves, so the sessions can stay in view mode and the tool's checks
  // play no part.
  ASSERT_TRUE(a->open_local_port_forward_with_origin("", "127.0.0.1", 9, 0, "", "a", std::nullopt, false));
  ASSERT_TRUE(b->open_local_port_forward_with_origin("", "127.0.0.1", 9, 0, "", "b", std::nullopt, false));
  const json listed = ok("wevi_tunnel_list", json::object()).at("tunnels");
  ASSERT_EQ(listed.size(), 2u);
  // Compared by position: the list has to follow the order in which the two sessions went live.
  EXPECT_EQ(listed[0].at("label"), "a");
  EXPECT_EQ(listed[1].at("label"), "b");
  // A host id picks one; two live sessions of one host without it make opening ambiguous.
  EXPECT_EQ(ok("wevi_tunnel_list", {{"host_id", a->identity.host_id}}).at("tunnels").size(), 1u);
  // Both sessions are in view mode, yet the ambiguity is reported, so the host is resolved before
  // the mode is checked.
  EXPECT_EQ(error_of("wevi_tunnel_open", {{"zivara_host", "h"}, {"zivara_port", 1}}).at("code"), "AMBIGUOUS_HOST");

  // A session's end closes its forwards.
  b->disconnect();
  // The client object still answers after its session has ended; the forward of the other session
  // remains in the list below.
  EXPECT_TRUE(b->list_local_port_forwards().empty());
  EXPECT_EQ(ok("wevi_tunnel_list", json::object()).at("tunnels").size(), 1u);
}

// No mode is set, so getting the host's own refusal, wrapped as EXECUTION_FAILED, shows that the
// call went through in view mode.
TEST_F(SysToolsTest, SystemStateInViewMode) {
  const auto client = live();
  ASSERT_TRUE(client);
  // The fake backend keeps no telemetry: the host's refusal comes back.
  EXPECT_EQ(error_of("wevi_system_state", json::object()),
            refusal("EXECUTION_FAILED", "telemetry_unavailable: telemetry unavailable"));
  // The code changes from the host's failure to the pause, so the pause is checked before the
  // host's answer matters.
  engine->ui_set_human_pause(client->identity.host_id, true);
  EXPECT_EQ(error_of("wevi_system_state", json::object()).at("code"), "PAUSED_BY_HUMAN");
}

TEST_F(SysToolsTest, ClipboardReadsAndWrites) {
  const auto client = live();
  ASSERT_TRUE(client);
  const std::string id = client->identity.host_id;
  // Reading works in view mode; an empty clipboard is an empty text.
  EXPECT_EQ(ok("wevi_clipboard_get", json::object()), json::parse(R"({"ok":true,"text":"","truncated":false})"));
  // Over 128 KiB is cut at a character boundary: "é" straddles the limit.
  const std::string head(131'071, 'a');
  // The limit is 131072 bytes and "é" takes two, at offsets 131071 and 131072. Keeping only its
  // first byte would give invalid UTF-8, so the text ends one byte short of the limit.
  backend_->set_clipboard_text(head + "é" + std::string(200'000 - 131'072, 'b'));
  json r = ok("wevi_clipboard_get", json::object());
  const std::string got = r.at("text");
  // Compared inside EXPECT_TRUE so that a failure prints a size and not 128 KiB of text.
  EXPECT_TRUE(got == head) << got.size() << " bytes";
  EXPECT_EQ(r.at("truncated"), true);
  // With single-byte characters the cut falls exactly on the limit.
  backend_->set_clipboard_text(std::string(131'072, 'c') + "d");
  EXPECT_EQ(ok("wevi_clipboard_get", json::object()).at("text").get<std::string>().size(), 131'072u);
  // Exactly the limit is returned whole and not marked as truncated.
  const std::string whole(131'072, 'e');
  backend_->set_clipboard_text(whole);
  EXPECT_TRUE(ok("wevi_clipboard_get", json::object()) == (json{{"ok", true}, {"text", whole}, {"truncated", false}}));

  // Writing is GUI control.
  EXPECT_EQ(error_of("wevi_clipboard_set", {{"text", "x"}}).at("code"), "MODE_VIEW_ONLY");
  set_mode(id, mc::McpControlMode::Background);
  // Background mode is enough for tunnels but not for the clipboard, and it has a refusal code of
  // its own.
  EXPECT_EQ(error_of("wevi_clipboard_set", {{"text", "x"}}).at("code"), "MODE_BACKGROUND_NO_GUI");
  set_mode(id, mc::McpControlMode::Operate);
  // "chars" counts characters: "héllo" is 5 characters in 6 bytes.
  EXPECT_EQ(ok("wevi_clipboard_set", {{"text", "héllo"}}), json::parse(R"({"chars":5,"ok":true})"));
  EXPECT_EQ(backend_->clipboard_text(), "héllo");
  const std::string crlf = "a\r\nb\rc";
  // Each CR and LF counts as a character of its own: a, CR, LF, b, CR, c.
  EXPECT_EQ(ok("wevi_clipboard_set", {{"text", crlf}}).at("chars"), 6);
  EXPECT_EQ(backend_->clipboard_text(), crlf) << "sent unchanged";
  const std::string limit(65'536, 'l');
  EXPECT_EQ(ok("wevi_clipboard_set", {{"text", limit}}).at("chars"), 65'536);
  EXPECT_TRUE(backend_->clipboard_text() == limit);
  // 64 KiB is 65536, accepted just above; one more is refused outright, not cut as a read would
  // be.
  EXPECT_EQ(error_of("wevi_clipboard_set", {{"text", limit + "l"}}),
            refusal("MESSAGE_TOO_LARGE", "clipboard write exceeds 64 KiB limit"));
  // An empty text counts as missing, so this tool cannot be used to empty the clipboard.
  EXPECT_EQ(error_of("wevi_clipboard_set", {{"text", ""}}),
            refusal("INVALID_ARGUMENT", "missing or empty required string argument 'text'"));

  // The session is in operate mode here, so the target's missing capability is the only cause.
  for (const auto& [tool, args] :
       std::vector<std::pair<std::string, json>>{{"wevi_clipboard_get", {{"target_id", "bare"}}},
                                                 {"wevi_clipboard_set", {{"target_id", "bare"}, {"text", "x"}}}})
    EXPECT_EQ(error_of(tool, args), refusal("CAPABILITY_UNSUPPORTED", "target does not support system clipboard sync"))
        << tool;
  engine->ui_set_human_pause(id, true);
  EXPECT_EQ(error_of("wevi_clipboard_get", json::object()).at("code"), "PAUSED_BY_HUMAN");
  // The last accepted write was the 64 KiB text; finding it unchanged covers the refused writes
  // after it.
  EXPECT_TRUE(backend_->clipboard_text() == limit) << "nothing refused reached the host";
}

}  // namespace
