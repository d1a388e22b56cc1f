// The command and terminal tools against our host session server in this process with
// the host tests' fake backend, for what our real host never answers: hosts without a
// terminal service, with terminals or MCP agents refused, a locked screen, no user
// session, targets that grant no terminal work or publish no MCP record, and a session
// that ends while a command runs. Each refusal passes through with its code; none was
// sent to a shell.
#include <gtest/gtest.h>

#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/client/client_fixture.hpp"

namespace {

using namespace wevi_test::mcp_core;
using nlohmann::json;

// Passing no capabilities gives a target without an MCP record, which differs from a record whose
// permissions are all false: the engine answers the two with different messages, and the last
// table cases below rely on that.
wevi_proto::ZivaraTargetSummary term_target(std::string id, std::optional<wevi_proto::McpTargetCapabilities> mcp) {
  auto t = wevi_test::client::target(std::move(id));
  t.resolution = {1920, 1080};
  t.capabilities.mcp = std::move(mcp);
  return t;
}

// Every test gets its own host, engine and one connected client. The targets differ only in what
// they grant, so a refusal can be traced either to the target's record or to a flag set on the
// fake backend.
class TermToolsRefusals : public wevi_test::client::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    wevi_proto::McpTargetCapabilities granted;
    granted.mcp_allowed = granted.allow_terminal_exec = true;
    // This record allows MCP but leaves terminal execution off, so "display-1" isolates the
    // terminal permission. Calls that name no target are expected to land on "display-0", which
    // grants both.
    wevi_proto::McpTargetCapabilities no_exec;
    no_exec.mcp_allowed = true;
    backend_->set_targets(
        {term_target("display-0", granted), term_target("display-1", no_exec), term_target("bare", std::nullopt)});
    start();
    auto c = connect(*backend_->pin);
    ASSERT_TRUE(c) << c.error();
    // Dereferencing is sound only after the assertion above. A fatal failure in SetUp also keeps
    // the test body from running, so tests may use `client` without checking it.
    client = *c;
    host->add_client(client);
    ASSERT_TRUE(engine->apply_control_mode_and_lease(client->identity.host_id, mc::McpControlMode::Background,
                                                     std::nullopt, std::nullopt));
  }
  json call(const std::string& name, json arguments) {
    return call_tool(runtime_, *engine, name, std::move(arguments));
  }
  // A call that unexpectedly succeeds is reported by the isError check inside error_content, and
  // then the lookup of "error" throws.
  json error_of(const std::string& name, json arguments) { return error_content(call(name, std::move(arguments))); }
  // Tests compare this whole object with the reply, so an added or missing field fails them as
  // surely as a wrong code.
  static json refusal(const std::string& code, const std::string& message, bool dirty = false) {
    return json{{"code", code}, {"dirty", dirty}, {"message", message}, {"retryable", false}};
  }

  // Members are initialised in declaration order: the host takes its path from `dir` and the
  // engine takes `host`, so these three must keep their order.
  wevi_test::TempDir dir;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(dir.path());
  std::shared_ptr<mc::McpAdapterEngine> engine = mc::McpAdapterEngine::create(host);
  mc::ClientHandle client;
};

TEST_F(TermToolsRefusals, HostRefusalsPassThrough) {
  // No target_id is given, so the call passes the grant check on "display-0" and the refusal comes
  // from the host.
  const json exec{{"command", "true"}, {"shell", "direct"}};
  const std::string no_pty = "PLATFORM_CAP_UNSUPPORTED: remote terminal is unsupported on this host";
  // `set` changes backend flags just before the call and `error` is the full expected error
  // object. An empty `set` leaves the flags as the loop resets them.
  struct Case {
    std::string what;
    std::function<void()> set;
    std::string tool;
    json args;
    json error;
  };
  // The last three cases name a target and are refused for what it grants; the others reach the
  // host. The code is not always the prefix of the message: without a user session it is
  // EXECUTION_FAILED, while the text begins with HOST_USER_NOT_LOGGED_IN.
  const std::vector<Case> cases = {
      {"terminals off", [&] { backend_->terminals = false; }, "wevi_exec_command", exec,
       refusal("PERM_TERMINAL_DISABLED", "PERM_TERMINAL_DISABLED: 被控端未开启远程命令执行")},
      {"agents refused", [&] { backend_->refuse_mcp = true; }, "wevi_exec_command", exec,
       refusal("PERM_MCP_DISABLED", "PERM_MCP_DISABLED: MCP agents may not do this")},
      {"screen locked", [&] { backend_->screen_locked = true; }, "wevi_exec_command", exec,
       refusal("HOST_SCREEN_LOCKED", "HOST_SCREEN_LOCKED: verify system password or security code first")},
      {"no terminal service", [] {}, "wevi_term_open", json::object(), refusal("PLATFORM_CAP_UNSUPPORTED", no_pty)},
      {"no terminal service, with an environment", [] {}, "wevi_term_open", json{{"env", {{"A", "1"}}}},
       refusal("PLATFORM_CAP_UNSUPPORTED", no_pty)},
      {"no user session", [&] { backend_->user_logged_in = false; }, "wevi_term_open", json::object(),
       refusal("EXECUTION_FAILED", "HOST_USER_NOT_LOGGED_IN: no active user session on controlled host")},
      {"attach fails", [] {}, "wevi_term_read", json{{"term_id", "t1"}, {"wait_ms", 0}},
       refusal("PLATFORM_CAP_UNSUPPORTED", no_pty)},
      {"close without a terminal service", [] {}, "wevi_term_close", json{{"term_id", "t1"}},
       refusal("PLATFORM_CAP_UNSUPPORTED", "PLATFORM_CAP_UNSUPPORTED: 当前被控端不支持远程终端")},
      {"terminal work not granted", [] {}, "wevi_exec_command", json{{"command", "true"}, {"target_id", "display-1"}},
       refusal("MCP_SCOPE_DENIED", "controlled host has not granted MCP permission 'terminal_exec'")},
      {"terminal work not granted", [] {}, "wevi_term_write",
       json{{"term_id", "t1"}, {"input", "x"}, {"target_id", "display-1"}},
       refusal("MCP_SCOPE_DENIED", "controlled host has not granted MCP permission 'terminal_exec'")},
      {"no MCP record", [] {}, "wevi_term_open", json{{"target_id", "bare"}},
       refusal("MCP_SCOPE_DENIED", "controlled host has not enabled AI MCP control in Settings & security")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + c.tool);
    // All cases share one backend, so its flags are restored before each. Otherwise the first case
    // would leave terminals off, and the agent and screen cases could be refused for the wrong
    // reason.
    backend_->terminals = true;
    backend_->refuse_mcp = backend_->screen_locked = false;
    backend_->user_logged_in = true;
    c.set();
    EXPECT_EQ(error_of(c.tool, c.args), c.error);
  }
  // The list needs no grant: on the target without one it reaches the host (which has
  // no terminal service, so no sessions either).
  const json listed = call("wevi_term_list", {{"target_id", "display-1"}});
  EXPECT_EQ(listed.at("structuredContent"), (json{{"ok", true}, {"sessions", json::array()}})) << listed.dump();
}

TEST_F(TermToolsRefusals, ASessionEndingWhileACommandRunsIsDirty) {
  backend_->terminals = true;
  const json message{
      {"id", 1},
      {"method", "tools/call"},
      {"params",
       {{"name", "wevi_exec_command"}, {"arguments", {{"command", "sleep"}, {"args", {"20"}}, {"shell", "direct"}}}}}};
  // The call is started rather than run to completion as call_tool does, because this thread has
  // to stop the server while the reply is still outstanding.
  auto pending = runtime_.start(engine->handle_raw_jsonrpc_bytes(message.dump()));
  // Stopping before the request is pending would test a call that was never sent, which is a
  // different failure from losing the reply.
  ASSERT_TRUE(wevi_test::host::eventually([&] { return client->pending_calls() == 1; }));
  stop_->send(true);
  // The wait is bounded, so a reply that never comes fails the test here and does not hang it in
  // get().
  ASSERT_TRUE(wevi_test::client::ready_within(pending));
  const auto r = pending.get();
  // Both layers are checked: the engine call must succeed and it must also carry a reply. The
  // tool's failure is reported inside that reply, not as a transport error.
  ASSERT_TRUE(r && *r);
  const json error = (**r).at("result").at("structuredContent").at("error");
  EXPECT_EQ(error.at("message"), "zivara connection closed while awaiting RPC");
  EXPECT_EQ(error.at("dirty"), true) << "the command may have run";
}

}  // namespace
