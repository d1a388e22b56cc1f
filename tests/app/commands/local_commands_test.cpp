// The adapters that need no host: the view records' JSON, the keymap presets, the
// mobile-only answers, the bounds of the audit views, the pending package paths and
// launch link, the UI preferences, the trusted controllers, and the MCP gateway switch
// (the in-process endpoint refuses at once, the stored policy keeps its other switches).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <regex>
#include <thread>

#include "app/agent_host/views.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/mcp/http_endpoint.hpp"
#include "commands_fixture.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/trust_stores/security_audit.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace {

using namespace wevi_test::app_commands;
using wevi_proto::json::write_text;
using wevi_test::file_text;
using wevi_test::write_file;

// The expected strings are compared as whole text, so key order, the spelling of null and the enum
// names are all pinned. Reordering a record's fields breaks this test even where the parsed JSON
// would be equal.
TEST(ViewRecords, GoldenJson) {
  PendingControlApprovalView approval{
      "apr_0123456789abcdef",           "Ada", "macos", "10.0.0.2:5000", true, 1700000000123, true,
      {"desktop_view", "terminal_exec"}};
  EXPECT_EQ(write_text(approval),
            R"({"request_id":"apr_0123456789abcdef","client_name":"Ada","client_platform":"macos",)"
            R"("peer_addr":"10.0.0.2:5000","is_self_hosted":true,"expires_at_ms":1700000000123,)"
            R"("trust_asked":true,"trust_scopes":["desktop_view","terminal_exec"]})");
  // The absent detail has to come out as null and not be left out, so a reader finds the same keys
  // whether or not the activity had a detail.
  ActiveControllerSessionView session{"s1", "Ada", "linux", "relay", true, 5, "pointer", std::nullopt, 6};
  EXPECT_EQ(write_text(session),
            R"({"session_id":"s1","client_name":"Ada","client_platform":"linux","peer_addr":"relay",)"
            R"("is_relay":true,"connected_at_ms":5,"last_activity_kind":"pointer",)"
            R"("last_activity_detail":null,"last_activity_at_ms":6})");
  // The empty target list at the end is written as [] and not as null.
  ConnectedHostView host{"h1", "Lab", "linux", "relay://r", true, ConnectionTransportKind::SelfHostedRelay, 42, {}};
  EXPECT_EQ(write_text(host), R"({"host_id":"h1","host_name":"Lab","host_platform":"linux","addr":"relay://r",)"
                              R"("connected":true,"transport_kind":"self_hosted_relay","rtt_ms":42,"targets":[]})");
  // Only the kind changes between these writes, so a substring search is enough; the golden text
  // above already covers the other keys and the third kind.
  host.transport_kind = ConnectionTransportKind::OfficialRelay;
  EXPECT_NE(write_text(host).find(R"("transport_kind":"official_relay")"), std::string::npos);
  host.transport_kind = ConnectionTransportKind::DirectP2p;
  EXPECT_NE(write_text(host).find(R"("transport_kind":"direct_p2p")"), std::string::npos);
  const BuiltinKeymapSummary preset{"fps", "FPS (WASD + Shooter)", 12};
  // The x delimiter is needed: the name ends in a parenthesis directly followed by a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(write_text(preset), R"x({"id":"fps","name":"FPS (WASD + Shooter)","binding_count":12})x");
}

TEST_F(CommandsTest, KeymapPresets) {
  const json presets = ok("list_builtin_keymap_presets");
  // The order counts here, since the answer is compared index by index, and presets[2] is used
  // below as the fps entry.
  const std::vector<std::pair<std::string, std::string>> expected = {{"open_world", "Open World (Action RPG)"},
                                                                     {"moba", "MOBA (WASD + Abilities)"},
                                                                     {"fps", "FPS (WASD + Shooter)"},
                                                                     {"card", "Card / Turn-Based RPG"},
                                                                     {"idle", "Idle / Loop Clicker"}};
  ASSERT_EQ(presets.size(), expected.size()) << presets.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(presets[i].at("id"), expected[i].first);
    EXPECT_EQ(presets[i].at("name"), expected[i].second);
    // The exact count is left open so that a preset can gain or lose bindings; it only may not be
    // empty.
    EXPECT_GT(presets[i].at("binding_count").get<std::uint64_t>(), 0u);
  }
  const json fps = ok("get_builtin_keymap_profile", {{"presetId", "fps"}, {"packageName", "com.example.game"}});
  EXPECT_EQ(fps.at("package_name"), "com.example.game");
  // The count in the summary and the full profile must agree, so a list that reports a stale
  // number fails here.
  EXPECT_EQ(fps.at("bindings").size(), presets[2].at("binding_count").get<std::size_t>());
  // The refusal names the known ids in the order of the list above, so adding a preset means
  // changing both expectations.
  EXPECT_EQ(error_of("get_builtin_keymap_profile", {{"presetId", "chess"}, {"packageName", "com.example.game"}}),
            "Invalid VM configuration: unknown builtin profile \"chess\"; known ids: open_world, moba, fps, card, "
            "idle");
}

TEST_F(CommandsTest, MobileOnlyCommandsAnswerThatNothingWasDone) {
  // Each row holds a command, its arguments and the raw answer text. Comparing text keeps null,
  // false and an object apart: commands with nothing to report answer null, yes-or-no questions
  // answer false.
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"trigger_mobile_haptic", {{"kind", "light"}}, "null"},
      {"check_mobile_biometric", json::object(), "false"},
      {"open_mobile_permission_wizard", {{"step", "camera"}}, R"({"opened":false})"},
      {"enter_android_pip_mode",
       {{"width", 320}, {"height", 200}},
       R"({"entered":false,"permission_required":false,"supported":false})"},
      {"set_mobile_keep_screen_awake", {{"enabled", true}}, "null"},
      {"set_android_auto_pip_state", {{"eligible", true}, {"width", 1}, {"height", 2}}, "false"},
      {"set_mobile_system_bar_theme", {{"light", true}}, "null"},
  };
  for (const auto& [name, args, answer] : cases) {
    const auto a = invoke(name, args);
    // The kind is checked besides the text, so an error whose message happened to read "null" or
    // "false" would not pass.
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Json) << name << ": " << a.text;
    EXPECT_EQ(a.text, answer) << name;
  }
  // Arguments are checked even where the command does nothing: with width given and height missing
  // the call is refused. A find result of 0 means the message starts with this text, whatever
  // follows it.
  EXPECT_EQ(error_of("enter_android_pip_mode", {{"width", 320}}).find("invalid args `height`"), 0u);
}

TEST(CommandLimits, DefaultsAndBounds) {
  using commands::diagnostic_log_lines;
  using commands::mcp_audit_limit;
  using commands::security_audit_limit;
  // The columns are the given limit, the MCP limit and the security limit. MCP defaults to 50 and
  // is held to 1..200, security defaults to 80 and is held to 1..300. The 250 row tells them
  // apart: 200 for MCP, 250 unchanged for security. Zero is raised to 1, so it means neither
  // "none" nor "no limit".
  const std::vector<std::tuple<std::optional<std::uint64_t>, std::size_t, std::size_t>> audit = {
      {std::nullopt, 50, 80}, {0, 1, 1},        {1, 1, 1},       {199, 199, 199},
      {250, 200, 250},        {1000, 200, 300}, {5000, 200, 300}};
  for (const auto& [given, mcp, security] : audit) {
    // The 999999 only labels the row without a limit in a failure message; it is never passed to
    // the functions.
    EXPECT_EQ(mcp_audit_limit(given), mcp) << given.value_or(999999);
    EXPECT_EQ(security_audit_limit(given), security) << given.value_or(999999);
  }
  // An absent line count gives 250, while a small one such as 30 is taken as it is.
  EXPECT_EQ(diagnostic_log_lines(std::nullopt), 250u);
  EXPECT_EQ(diagnostic_log_lines(30), 30u);
}

// The bounds as the adapters apply them to real files.
TEST_F(CommandsTest, AuditViewsReadTheBoundedTail) {
  // 300 records are more than the MCP bound of 200, so an answer of 200 for limit 1000 shows the
  // bound at work and not the end of the file.
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += R"({"n":)" + std::to_string(i) + "}\n";
  write_file(data() / "mcp_audit.jsonl", lines);
  // An explicit null limit has to act like a missing one and give 50, not 0 or an error.
  const std::vector<std::pair<json, std::size_t>> mcp = {
      {json::object(), 50}, {{{"limit", 0}}, 1}, {{{"limit", 1000}}, 200}, {{{"limit", nullptr}}, 50}};
  for (const auto& [args, n] : mcp) {
    const json tail = ok("get_mcp_audit_recent", args);
    ASSERT_EQ(tail.size(), n) << args.dump();
    // Record 299 is the last line of the file. Since it must come first even for limit 1, the view
    // has to cut from the end of the file and not from its start.
    EXPECT_EQ(tail[0].at("n"), 299) << "newest first";
  }
  // 320 records exceed the security bound of 300 for the same reason. They go through the log's
  // own append function and into the agent host's state directory, not into a hand-written file
  // like the MCP lines.
  for (int i = 0; i < 320; ++i)
    wevi_zivara::e2ee::append_security_audit_record(state_->agent_host->state_dir(), "test_event", "s",
                                                    std::to_string(i), clock_);
  const std::vector<std::pair<json, std::size_t>> security = {
      {json::object(), 80}, {{{"limit", 0}}, 1}, {{{"limit", 5000}}, 300}};
  // Only the sizes are compared: 80 by default, 1 for limit 0, and 300 for limit 5000.
  for (const auto& [args, n] : security) EXPECT_EQ(ok("list_security_audit_logs", args).size(), n) << args.dump();
}

TEST_F(CommandsTest, PendingPathsAndLaunchLinkAreTakenOnce) {
  (void)state_->pending_package_paths.with([](auto& v) { v = {"/tmp/a.apk", "/tmp/b.apks"}; });
  EXPECT_EQ(ok("take_pending_package_paths"), json({"/tmp/a.apk", "/tmp/b.apks"}));
  // The first take empties the list. An empty list answers [] and not null, so the page can loop
  // over it without a check.
  EXPECT_EQ(ok("take_pending_package_paths"), json::array());

  wevi_proto::url::ZivaraAppLaunchUri link;
  link.host = "h1";
  link.target = "display-0";
  link.package_name = "com.example";
  (void)state_->pending_launch.with([&](auto& slot) { slot = link; });
  const json first = ok("take_pending_launch_uri");
  // Only the fields set above are compared, so the record may carry further ones.
  EXPECT_EQ(first.at("host"), "h1");
  EXPECT_EQ(first.at("package_name"), "com.example");
  // json() is null: an empty link slot answers null, unlike the empty path list, which answers [].
  EXPECT_EQ(ok("take_pending_launch_uri"), json());

  (void)state_->pending_package_paths.with([](auto&) -> int { throw std::runtime_error("poison"); });
  // The exception thrown inside with() does not reach the test, and the command must still answer
  // an empty list afterwards instead of failing.
  EXPECT_EQ(ok("take_pending_package_paths"), json::array());
}

TEST_F(CommandsTest, UiPreferencesAnswerTheStoredFile) {
  // With no file stored, the relay switch is still answered, as false, while the other preferences
  // are left out.
  EXPECT_EQ(ok("get_ui_preferences"), json({{"prefer_official_relay_only", false}}));
  write_file(data() / "ui_preferences.json", R"({"language":"en","theme":"dark"})");
  // The stored keys pass through, and the relay switch missing from the file is filled in as
  // false.
  EXPECT_EQ(ok("get_ui_preferences"),
            json({{"language", "en"}, {"theme", "dark"}, {"prefer_official_relay_only", false}}));
}

TEST_F(CommandsTest, SyncedPreferencesAreSavedAndAnnounced) {
  // The dispatcher built here has its own event callback, so the announcement can be recorded; it
  // works on the same state as the fixture.
  std::vector<std::pair<std::string, std::string>> events;
  ipc::Dispatcher d(runtime_.executor());
  d.manage_state(state_);
  ASSERT_TRUE(commands::install_state_adapters(
      d, {runtime_.executor(), nullptr,
          [&](std::string_view e, const std::string& p) { events.emplace_back(std::string(e), p); }}));
  std::optional<ipc::Answer> got;
  ipc::Invoke inv;
  inv.command = "sync_ui_preferences";
  // The language has blanks around it and is trimmed to "de". The theme has one inside and is
  // dropped, without failing the rest of the call.
  inv.payload = ipc::Payload::from_json(R"({"language":" de ","theme":"bad theme","preferOfficialRelayOnly":true})");
  // The reply writes into a local by reference, so it has to arrive while this test is still
  // running.
  inv.reply = ipc::Reply([&](ipc::Answer a) { got = std::move(a); });
  ASSERT_TRUE(d.dispatch(inv));
  // Nothing waits between the dispatch and this check, so the command must reply before dispatch
  // returns. Making it asynchronous would need a wait here.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, R"({"language":"de","prefer_official_relay_only":true})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "wevi-ui-preferences-updated");
  // The event carries exactly the text of the answer, so other listeners see the cleaned values
  // and not what was sent.
  EXPECT_EQ(events[0].second, got->text);
  // Reading back through the fixture shows that the values were stored and not just echoed in the
  // reply.
  EXPECT_EQ(ok("get_ui_preferences"), json({{"language", "de"}, {"prefer_official_relay_only", true}}));
  ok("sync_ui_preferences", {{"language", nullptr}, {"preferOfficialRelayOnly", false}});
}

TEST_F(CommandsTest, ThePreferredOfficialNodeIsSyncedKeptAndForgotten) {
  // The id is sent with blanks around it and kept without them.
  EXPECT_EQ(ok("sync_ui_preferences", {{"preferredOfficialNodeId", " node-eu-1 "}}),
            json({{"prefer_official_relay_only", false}, {"preferred_official_node_id", "node-eu-1"}}));
  // Other preferences leave it as it is.
  ok("sync_ui_preferences", {{"language", "de"}});
  // value() gives "" for a missing key, so losing the id shows up as a failed comparison and not
  // as an exception.
  EXPECT_EQ(ok("get_ui_preferences").value("preferred_official_node_id", ""), "node-eu-1");
  // Blank forgets it.
  EXPECT_FALSE(ok("sync_ui_preferences", {{"preferredOfficialNodeId", ""}}).contains("preferred_official_node_id"));
  // Read back once more, since the answer of the sync alone would not prove that the id is gone
  // from the stored preferences.
  EXPECT_FALSE(ok("get_ui_preferences").contains("preferred_official_node_id"));
}

TEST_F(CommandsTest, TheHiddenFilesSwitchIsSyncedAndKept) {
  // The switch has three states: missing, on and off. Missing means that nobody has chosen yet, so
  // it must not be answered as false.
  EXPECT_FALSE(ok("get_ui_preferences").contains("show_hidden_files")) << "never set";
  EXPECT_EQ(ok("sync_ui_preferences", {{"showHiddenFiles", true}}),
            json({{"prefer_official_relay_only", false}, {"show_hidden_files", true}}));
  // Other preferences leave it as it is; off is kept as off.
  ok("sync_ui_preferences", {{"theme", "dark"}});
  EXPECT_EQ(ok("get_ui_preferences").at("show_hidden_files"), true);
  ok("sync_ui_preferences", {{"showHiddenFiles", false}});
  // at() throws on a missing key, so this also fails if switching off removed the key and made it
  // look never set.
  EXPECT_EQ(ok("get_ui_preferences").at("show_hidden_files"), false);
}

TEST_F(CommandsTest, ControlStatesAreEmptyWithoutAnEngine) { EXPECT_EQ(ok("get_mcp_control_states"), json::array()); }

TEST_F(CommandsTest, TrustedControllersListRevokeAndClear) {
  // Two keys of 64 hex digits that differ in every digit, so neither can be taken for the other.
  const std::string key_a(64, 'a'), key_b(64, 'b');
  ASSERT_TRUE(state_->agent_host->enroll_trusted_controller("ctl-a", key_a, "A", "linux"));
  // The step gives B a later time than A. Without it both would be enrolled at the same moment and
  // the order checked below would not be settled.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(state_->agent_host->enroll_trusted_controller("ctl-b", key_b, "B", "linux"));
  json list = ok("list_trusted_controllers");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("pubkey_hex"), key_b) << "most recently used first";
  // The argument takes an id or a key; the key is used here. The answer is the list that remains,
  // so no second call is needed to see the effect.
  list = ok("revoke_trusted_controller", {{"idOrPubkey", key_b}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("pubkey_hex"), key_a);
  // Clearing answers how many entries were removed: 1, since B was already revoked and only A was
  // left.
  EXPECT_EQ(ok("clear_trusted_controllers"), 1);
  EXPECT_EQ(ok("list_trusted_controllers"), json::array());
}

// A request to the MCP endpoint served in this process, on a connection of its own.
std::string post_to_endpoint(const std::string& token) {
  // The server side runs on the calling thread and the client on a thread with a context of its
  // own, so the client's blocking calls cannot stall the coroutine that has to answer them.
  asio::io_context io;
  // Port 0 lets the system pick a free one. The number is read back because the handler and the
  // request's Host header both need it.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  // One accept is started and never renewed, so the context runs out of work once this single
  // connection has been handled.
  acceptor.async_accept([&, port](std::error_code ec, asio::ip::tcp::socket s) {
    if (ec) return;
    asio::co_spawn(io,
                   wevi_zivara_app_lib::mcp::handle_mcp_http_conn(std::move(s), nullptr,
                                                                  std::make_shared<const std::string>(token), port),
                   asio::detached);
  });
  // Written by the client thread and read only after join(), which is why it needs no lock.
  std::string answer;
  std::thread client([&] {
    asio::io_context cio;
    asio::ip::tcp::socket s(cio);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // Content-Length is computed from the body, so the body above can be changed without touching
    // the header.
    const std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(s, asio::buffer(req), ec);
    char buf[4096];
    // Reads until the peer closes or an error comes. A failed connect or write is not reported on
    // its own: the read then fails as well and the answer stays empty, which the caller's checks
    // catch.
    for (;;) {
      const auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      answer.append(buf, n);
    }
  });
  // Returns as soon as no work is left; the 30 seconds are only the upper limit for a connection
  // that does not finish.
  io.run_for(std::chrono::seconds(30));
  client.join();
  return answer;
}

TEST_F(CommandsTest, GatewaySwitchOffRefusesAtOnceAndKeepsTheOtherSwitches) {
  // All three switches start as on, so if exactly one reads off afterwards, the command changed
  // that one and left the others.
  ASSERT_TRUE(wevi_zivara::vault::save_mcp_local_policy(data(), {true, true, true}));
  EXPECT_EQ(ok("set_mcp_gateway_enabled", {{"enabled", false}}), json()) << "no gateway status yet";
  // This flag belongs to the process and not to the fixture's state, so a value set here stays in
  // force for later tests in the same run.
  EXPECT_FALSE(wevi_zivara_app_lib::mcp::mcp_gateway_enabled().load());
  EXPECT_TRUE(wevi_zivara_app_lib::mcp::mcp_gateway_policy_loaded().load());
  // Loaded anew from the directory, so this checks the stored policy and not the flags in memory.
  const auto policy = wevi_zivara::vault::load_mcp_local_policy(data());
  EXPECT_FALSE(policy.gateway_enabled);
  EXPECT_TRUE(policy.allow_agent_operate);
  EXPECT_TRUE(policy.global_paused);
  // The endpoint is given a matching token but no policy or data directory, so its refusal has to
  // come from the process-wide switch set above.
  const std::string answer = post_to_endpoint("t0k3n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable")) << answer;
  // The status line alone could stem from another failure; the code in the body ties the refusal
  // to the switch.
  EXPECT_NE(answer.find("MCP_GATEWAY_DISABLED"), std::string::npos) << answer;

  // Switching on again has to change both the flag and the file, and it leaves the process-wide
  // flag on when the test ends.
  ok("set_mcp_gateway_enabled", {{"enabled", true}});
  EXPECT_TRUE(wevi_zivara_app_lib::mcp::mcp_gateway_enabled().load());
  EXPECT_TRUE(wevi_zivara::vault::load_mcp_local_policy(data()).gateway_enabled);
}

TEST_F(CommandsTest, HostTrustResetForgetsThePinnedKeyAndLeaseAndIsAudited) {
  // An id of blanks counts as missing, so it is refused before any trust is touched.
  EXPECT_EQ(error_of("reset_host_trust", {{"hostId", "  "}}), "host_id is required");
  const std::string key = state_->host_pubkey_hex;  // any usable identity key
  // Pinning the key and recording the lease come first, so that the reset has both to remove.
  ASSERT_TRUE(wevi_zivara::e2ee::verify_or_pin_global_host_key("host-9", key));
  wevi_test::client_media::LocalClient c(identity("host-9"));
  state_->record_authorized_session_lease(*c.client, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Without this check, the missing lease further down could simply mean that none was ever
  // recorded.
  ASSERT_TRUE(state_->lookup_authorized_session_lease("host-9"));

  // The id is sent with blanks. Both lookups below use "host-9", so they come back empty only if
  // the command trimmed it.
  EXPECT_EQ(ok("reset_host_trust", {{"hostId", " host-9 "}}), json());
  EXPECT_FALSE(wevi_zivara::e2ee::get_global_pinned_host_key("host-9"));
  EXPECT_FALSE(state_->lookup_authorized_session_lease("host-9"));
  // The second reset finds no pin, yet it succeeds and leaves an audit record of its own, with "-"
  // in place of a fingerprint.
  EXPECT_EQ(ok("reset_host_trust", {{"hostId", "host-9"}}), json()) << "nothing pinned is no error";
  // A limit of 2 takes the newest two records, one for each reset.
  const json audit = ok("list_security_audit_logs", {{"limit", 2}});
  ASSERT_EQ(audit.size(), 2u);
  std::vector<std::string> details;
  for (const auto& r : audit) {
    EXPECT_EQ(r.at("event"), "host_trust_reset");
    details.push_back(r.at("detail"));
  }
  // Sorted so that the check does not depend on the order the log answers in. The "-" comes first
  // because it sorts before digits and letters.
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<std::string>{"user re-trust requested; cleared pinned fp=-",
                                               "user re-trust requested; cleared pinned fp=" +
                                                   wevi_zivara::e2ee::ed25519_pubkey_fingerprint(key)}));
}

TEST_F(CommandsTest, SelfHostedRelaysAddedAndRemoved) {
  const std::string key64(64, 'a');
  // Starts from arguments that are valid and lets each case replace single keys, so a refusal can
  // only come from the key that the case names.
  const auto add = [&](json extra) {
    json args = {{"name", "Lab relay"}, {"wsUrl", "127.0.0.1:7000"}, {"accessToken", " secret-key-1 "}};
    args.update(extra);
    // invoke and not ok, because the same helper serves the calls that must be refused.
    return invoke("add_self_hosted_relay", args);
  };
  const std::string bad_key = "server_pubkey_hex must be 64 hex chars (Ed25519 public key)";
  // Each row breaks one rule. The blanks around "short" do not count, which leaves 5 of the 8
  // characters needed. One public key is a digit short; the other has 64 characters but ends in g,
  // which is no hex digit.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"wsUrl", "ftp://x"}}, "unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)"},
      {{{"accessToken", nullptr}}, "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝"},
      {{{"accessToken", "  short "}}, "自建节点连接密钥（Access Key）长度不能少于 8 位"},
      {{{"serverPubkeyHex", std::string(63, 'a')}}, bad_key},
      {{{"serverPubkeyHex", std::string(63, 'a') + "g"}}, bad_key},
  };
  for (const auto& [extra, text] : refused) {
    const auto a = add(extra);
    EXPECT_EQ(a.kind, ipc::Answer::Kind::Error) << extra.dump();
    EXPECT_EQ(a.text, text) << extra.dump();
  }
  // A refused relay must leave nothing behind, neither a list entry nor the enforcement flag
  // checked next.
  EXPECT_EQ(ok("list_self_hosted_relays"), json::array()) << "nothing stored";
  EXPECT_FALSE(state_->agent_host->self_hosted_security_enforced.load());

  // The key is sent in capitals and with blanks, and has to match 64 lower-case digits after
  // trimming.
  json list = json::parse(add({{"serverPubkeyHex", " " + std::string(64, 'A') + " "}}).text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("server_pubkey_hex"), key64) << "stored in lower case";
  EXPECT_EQ(list[0].at("ws_url"), "ws://127.0.0.1:7000");
  EXPECT_EQ(list[0].at("name"), "Lab relay");
  // Kept because the removals below go by id; name and address would not tell the two relays
  // apart.
  const std::string first_id = list[0].at("id");
  EXPECT_TRUE(std::regex_match(first_id, std::regex("sh-[0-9a-f]{32}"))) << first_id;
  EXPECT_TRUE(state_->agent_host->self_hosted_security_enforced.load());

  // This adds the same address a second time. It becomes an entry of its own, so an address is no
  // key in this list.
  list = json::parse(add({{"name", "  "}, {"serverPubkeyHex", "  "}}).text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].at("name"), "ws://127.0.0.1:7000") << "a blank name is the address";
  // A blank key counts as none. Both a missing entry and a null one are accepted as the way to
  // write that.
  EXPECT_TRUE(!list[1].contains("server_pubkey_hex") || list[1].at("server_pubkey_hex").is_null());
  EXPECT_EQ(ok("list_self_hosted_relays").size(), 2u);

  // Removing an unknown id is no error and answers the unchanged list.
  EXPECT_EQ(ok("remove_self_hosted_relay", {{"id", "sh-unknown"}}).size(), 2u);
  EXPECT_EQ(ok("remove_self_hosted_relay", {{"id", first_id}}).size(), 1u);
  // One relay is still stored, so enforcement stays on; it goes off only with the last one.
  EXPECT_TRUE(state_->agent_host->self_hosted_security_enforced.load());
  ok("remove_self_hosted_relay", {{"id", list[1].at("id")}});
  EXPECT_FALSE(state_->agent_host->self_hosted_security_enforced.load()) << "no relay and no private cloud";
}

TEST_F(CommandsTest, BuildFlavor) {
  // The version is taken from app_display_version() and not written out, so a new version number
  // does not break the test.
  EXPECT_EQ(ok("get_build_flavor_info").dump(),
            json::parse(R"({"app_version":")" + wevi_proto::policy::app_display_version() +
                        R"(","application_id":"com.wevi.remote.full","flavor":"full","is_community_build":false,)"
                        R"("os_platform":"linux","supports_agent_target":true,"supports_controller_ui":true})")
                .dump());
  // Looks at the raw answer, because the comparison above works on parsed values and so does not
  // show how the text was ordered.
  EXPECT_EQ(invoke("get_build_flavor_info").text.find(R"({"app_version":)"), 0u) << "keys in record order";
}

TEST_F(CommandsTest, CancellingAConnectThatWaitsForNothingSucceeds) {
  // With no connect waiting the answer is null and not an error, whether or not the call names an
  // attempt and a host. The page can therefore cancel without knowing if anything is pending.
  EXPECT_EQ(ok("cancel_pending_connect_auth"), json());
  EXPECT_EQ(ok("cancel_pending_connect_auth", {{"attemptId", "att_1"}, {"hostId", "h1"}}), json());
}

TEST_F(CommandsTest, RelaysAndNetworkProfileWithoutACloud) {
  EXPECT_EQ(ok("list_self_hosted_relays"), json::array());
  // Only the shape is checked; which values the profile holds is left open.
  EXPECT_TRUE(ok("get_dynamic_network_profile").is_object());
}

}  // namespace
