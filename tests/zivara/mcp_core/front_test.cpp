// The JSON-RPC front through `handle_raw_jsonrpc_bytes`: replies and silences, the
// raw-message checks, the in-flight limit, idempotent calls, audit records and calls
// abandoned while their tool waits. The host's connect is the test's: it parks a call
// until the test lets it go.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <map>

#include "proto/policy/runtime_version.hpp"
#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/mcp_core/catalogue.hpp"
#include "zivara/vault_stores/mcp_audit_tail.hpp"

namespace {

using namespace wevi_test::mcp_core;
using nlohmann::json;
using namespace std::chrono_literals;
using Raw = std::expected<std::optional<json>, mc::McpStructuredError>;

class FrontTest : public ::testing::Test {
 protected:
  wevi_test::TempDir dir;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(dir.path());
  std::shared_ptr<mc::McpAdapterEngine> engine = mc::McpAdapterEngine::create(host);
  asio::io_context io;
  // Parked connects by host id; cancelling a timer lets its call go on (and fail).
  std::map<std::string, std::shared_ptr<asio::steady_timer>> parked;

  void park_connects() {
    host->set_connect([this](std::string host_id) -> asio::awaitable<TestHost::ConnectResult> {
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
      parked[host_id] = timer;
      asio::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A cancelled task ends as the client's operations end: by an exception.
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
      co_return std::unexpected(mc::McpStructuredError::new_error("CREDENTIAL_REQUIRED", "let go", false, false));
    });
  }
  void release(const std::string& host_id) { parked.at(host_id)->cancel(); }

  std::future<Raw> start(std::string bytes) {
    return asio::co_spawn(io, engine->handle_raw_jsonrpc_bytes(std::move(bytes)), asio::use_future);
  }
  // Runs the engine's tasks until `f` is ready (it is set on another thread once the
  // task has ended), for 30 s at most.
  template <class T>
  void run_until(std::future<T>& f) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) FAIL() << "the call stalls";
      io.restart();
      io.run_one_for(20ms);
    }
  }
  template <class T>
  T finish(std::future<T>& f) {
    run_until(f);
    return f.get();
  }
  Raw raw(std::string bytes) {
    auto f = start(std::move(bytes));
    return finish(f);
  }
  // The reply to one message, which must be accepted as raw bytes.
  std::optional<json> reply(const json& message) {
    auto r = raw(message.dump());
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : std::nullopt;
  }
  json call(const std::string& name, json arguments, json id = 1) {
    auto r = reply(json{{"id", id},
                        {"jsonrpc", "2.0"},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", std::move(arguments)}}}});
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->at("id"), id);
    return r ? r->at("result") : json();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  std::size_t audit_lines() { return wevi_zivara::vault::read_mcp_audit_tail(dir.path(), 200).size(); }
};

json error_of(const json& tool_result) {
  EXPECT_EQ(tool_result.at("isError"), true);
  return tool_result.at("structuredContent").at("error");
}

json tools_call(json id, const std::string& name, json arguments = json::object()) {
  return json{{"id", std::move(id)},
              {"jsonrpc", "2.0"},
              {"method", "tools/call"},
              {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

TEST_F(FrontTest, MessagesAndTheirReplies) {
  struct Case {
    const char* message;
    std::optional<std::string> reply;  // the exact compact text
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":7,"method":"ping","params":[1]})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":5})",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"id":{"x":1}})",
       R"({"error":{"code":-32600,"message":"Invalid JSON-RPC request"},"id":{"x":1},"jsonrpc":"2.0"})"},
      {R"({"method":5})", std::nullopt},
      {R"("ping")", std::nullopt},
      {R"(17)", std::nullopt},
      {R"([{"id":1,"method":"ping"}])", std::nullopt},
      {R"({"method":"ping"})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"wevi_list_devices"}})", std::nullopt},
      {R"({"id":1,"method":"notifications/initialized"})", std::nullopt},
      {R"({"id":1,"method":"notifications/cancelled","params":{}})", std::nullopt},
      {R"({"id":1,"method":"notificationsX"})",
       R"({"error":{"code":-32601,"message":"Method not found: notificationsX"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"Tools/List"})",
       R"({"error":{"code":-32601,"message":"Method not found: Tools/List"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = raw(c.message);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    if (!c.reply) {
      EXPECT_FALSE(r->has_value()) << (*r)->dump();
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->dump(), *c.reply);
  }
  EXPECT_EQ(host->refreshes.load(), 0) << "a call without an id ran its tool";
  EXPECT_EQ(engine->in_flight().load(), 0u);
}

TEST_F(FrontTest, InitializeAndToolsList) {
  const auto first = reply(json{{"id", 1}, {"method", "initialize"}});
  ASSERT_TRUE(first);
  const json& result = first->at("result");
  EXPECT_EQ(result.at("protocolVersion"), "2025-03-26");
  EXPECT_EQ(result.at("capabilities"), json::parse(R"({"tools":{"listChanged":false}})"));
  EXPECT_EQ(result.at("serverInfo"),
            (json{{"name", "wevi-remote-mcp"}, {"version", wevi_proto::policy::app_display_version()}}));
  const std::string text = result.at("instructions");
  EXPECT_EQ(text.size(), 2181u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_TRUE(text.starts_with("1. Capabilities First: Call `wevi_capabilities` before operating"));
  EXPECT_TRUE(text.ends_with("re-observe screen state after navigation or dialog transitions."));
  for (int line = 1; line <= 9; ++line) EXPECT_NE(text.find(std::to_string(line) + ". "), std::string::npos);
  // No negotiation: any params, any number of times, the same answer.
  for (const json& params : {json::parse(R"({"protocolVersion":"1999-01-01","capabilities":{"x":1}})"), json(3)}) {
    const auto again = reply(json{{"id", 2}, {"method", "initialize"}, {"params", params}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("result"), result);
  }
  const auto list = reply(json{{"id", 3}, {"method", "tools/list"}, {"params", {{"cursor", "x"}}}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at("result"), (json{{"tools", mc::build_mcp_tool_definitions()}}));
  EXPECT_EQ(list->at("result").at("tools").size(), 41u);
}

TEST_F(FrontTest, ToolNamesBeforeTheDispatcher) {
  struct Case {
    json params;
    const char* code;
    const char* message;
  } cases[] = {
      {json{{"name", "  ui_set_pause \t"}}, "UI_NAMESPACE_FORBIDDEN",
       "ui_* methods are reserved exclusively for the local human UI and cannot be called by models"},
      {json{{"name", "ui_"}, {"arguments", nullptr}}, "UI_NAMESPACE_FORBIDDEN",
       "ui_* methods are reserved exclusively for the local human UI and cannot be called by models"},
      {json{{"name", "UI_set_pause"}}, "UNKNOWN_TOOL", "unknown MCP tool 'UI_set_pause'"},
      {json::object(), "UNKNOWN_TOOL", "unknown MCP tool ''"},
      {json{{"name", 5}}, "UNKNOWN_TOOL", "unknown MCP tool ''"},
      {json("wevi_list_devices"), "UNKNOWN_TOOL", "unknown MCP tool ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const auto r = reply(json{{"id", 1}, {"method", "tools/call"}, {"params", c.params}});
    ASSERT_TRUE(r);
    const json e = error_of(r->at("result"));
    EXPECT_EQ(e, (json{{"code", c.code}, {"dirty", false}, {"message", c.message}, {"retryable", false}}));
  }
  const auto no_params = reply(json{{"id", 1}, {"method", "tools/call"}});
  ASSERT_TRUE(no_params);
  EXPECT_EQ(error_of(no_params->at("result")).at("message"), "unknown MCP tool ''");
  EXPECT_EQ(audit_lines(), 0u);
}

TEST_F(FrontTest, RawMessageChecks) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  std::string exact = ping + std::string(524'288 - ping.size(), ' ');
  auto r = raw(exact);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->has_value());
  r = raw(exact + " ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), mc::McpStructuredError::new_error("MESSAGE_TOO_LARGE", "MCP request exceeds 512 KiB hard limit",
                                                         false, false));

  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  r = raw(nested(32));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->has_value()) << "an array is no request";
  r = raw(nested(33));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            mc::McpStructuredError::new_error("INVALID_ARGUMENT", "JSON nesting depth exceeds 32", false, false));
  // Brackets in strings do not count, also after an escaped quote.
  r = raw(R"({"id":1,"method":"ping","x":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->has_value());

  for (const char* text : {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})", R"({"id":1,"method":"ping"} x)",
                           R"({"id":1,"method":)", "", "\xff"}) {
    SCOPED_TRACE(text);
    r = raw(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "SESSION_LOST");
    EXPECT_TRUE(r.error().message.starts_with("JSON stream parse error (fail-closed): ")) << r.error().message;
    EXPECT_FALSE(r.error().retryable || r.error().dirty || r.error().details);
  }
  r = raw(" \n\t" + ping + "\r\n ");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

TEST_F(FrontTest, InFlightLimitRefusesTheThirtyThird) {
  park_connects();
  std::vector<std::future<Raw>> calls;
  for (int i = 0; i < 32; ++i)
    calls.push_back(
        start(tools_call(i, "wevi_exec_command", {{"host_id", "h" + std::to_string(i)}, {"command", "ls"}}).dump()));
  settle();
  ASSERT_EQ(parked.size(), 32u);
  EXPECT_EQ(engine->in_flight().load(), 32u);

  auto busy = raw(tools_call(99, "wevi_list_devices").dump());
  ASSERT_TRUE(busy && *busy);
  EXPECT_EQ((*busy)->at("id"), 99);
  EXPECT_EQ(error_of((*busy)->at("result")),
            json::parse(R"({"code":"BUSY","dirty":false,"message":"exceeded 32 concurrent in-flight MCP requests",)"
                        R"("retryable":true})"));
  busy = raw(R"({"id":100,"method":"ping"})");
  ASSERT_TRUE(busy && *busy);
  EXPECT_EQ((*busy)->dump(),
            R"({"error":{"code":-32000,"data":{"code":"BUSY","dirty":false,"message":"exceeded 32 concurrent )"
            R"(in-flight MCP requests","retryable":true},"message":"BUSY: exceeded 32 concurrent in-flight MCP )"
            R"(requests"},"id":100,"jsonrpc":"2.0"})");
  // Notifications and requests without an id are not counted or refused.
  EXPECT_FALSE(*raw(R"({"method":"ping"})"));
  EXPECT_EQ(host->refreshes.load(), 0);
  EXPECT_EQ(engine->in_flight().load(), 32u);

  release("h0");
  const auto first = finish(calls[0]);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(error_of((*first)->at("result")).at("code"), "HOST_NOT_CONNECTED");
  EXPECT_EQ(engine->in_flight().load(), 31u);
  const auto admitted = raw(R"({"id":101,"method":"ping"})");
  ASSERT_TRUE(admitted && *admitted);
  EXPECT_EQ((*admitted)->at("result"), json::object());
  for (int i = 1; i < 32; ++i) release("h" + std::to_string(i));
  for (int i = 1; i < 32; ++i) EXPECT_TRUE(finish(calls[i]).has_value());
  EXPECT_EQ(engine->in_flight().load(), 0u);
}

TEST_F(FrontTest, IdempotentCalls) {
  host->set_devices({json{{"host_id", "h1"}, {"host_name", "one"}}});
  const json first = call("wevi_list_devices", {{"idem_key", " k1 "}});
  ASSERT_EQ(first.at("isError"), false);
  EXPECT_FALSE(first.at("structuredContent").contains("replayed"));
  EXPECT_EQ(host->refreshes.load(), 1);
  // Same key, same arguments up to member order and the key's blanks: the stored value.
  const json again = call("wevi_list_devices", json::parse(R"({"idem_key":"k1"})"));
  EXPECT_EQ(host->refreshes.load(), 1) << "a replay ran the tool again";
  json expected = first.at("structuredContent");
  expected["replayed"] = true;
  EXPECT_EQ(again.at("structuredContent"), expected);
  // The key belongs to the tool: another tool's "k1" is another entry.
  host->set_panel_detail("shown");
  EXPECT_EQ(call("wevi_open_panel", {{"idem_key", "k1"}, {"panel", "devices"}}).at("isError"), false);
  EXPECT_EQ(error_of(call("wevi_open_panel", {{"idem_key", "k1"}, {"panel", "terminal"}})),
            json::parse(R"({"code":"IDEM_CONFLICT","dirty":false,"message":"reused idem_key with different tool )"
                        R"(arguments; generate a fresh idem_key for new parameters","retryable":false})"));
  // Blank keys count as absent: a reading tool then runs every time.
  for (const json& blank : {json{{"idem_key", "  "}}, json{{"idem_key", ""}}}) {
    const int before = host->refreshes.load();
    EXPECT_EQ(call("wevi_list_devices", blank).at("isError"), false);
    EXPECT_EQ(call("wevi_list_devices", blank).at("isError"), false);
    EXPECT_EQ(host->refreshes.load(), before + 2);
  }
  // A failure that did not act (not_delivered) lets the same key run again.
  const json args{{"host_id", "h9"}, {"command", "ls"}, {"idem_key", "x"}};
  EXPECT_EQ(error_of(call("wevi_exec_command", args)).at("code"), "HOST_NOT_CONNECTED");
  EXPECT_EQ(error_of(call("wevi_exec_command", args)).at("code"), "HOST_NOT_CONNECTED");
  EXPECT_EQ(host->connects.load(), 2);
  // Mutating calls without a key each get their own.
  EXPECT_EQ(error_of(call("wevi_exec_command", {{"host_id", "h9"}, {"command", "ls"}})).at("code"),
            "HOST_NOT_CONNECTED");
  EXPECT_EQ(error_of(call("wevi_exec_command", {{"host_id", "h9"}, {"command", "ls"}})).at("code"),
            "HOST_NOT_CONNECTED");
  EXPECT_EQ(host->connects.load(), 4);
}

// Arguments the tool's schema refuses end the call before it runs or claims its key.
TEST_F(FrontTest, ArgumentsOutsideTheSchemaRunNothing) {
  host->set_devices({json{{"host_id", "h1"}, {"host_name", "one"}}});
  struct Case {
    std::string tool;
    json args;
    std::string field;
  } cases[] = {
      {"wevi_list_devices", {{"surprise", 1}}, "surprise"},
      {"wevi_list_devices", {{"idem_key", 3}}, "idem_key"},
      {"wevi_connect", {{"host_id", "h1"}, {"ttl_ms", 1.5}}, "ttl_ms"},
      {"wevi_connect", {{"host_id", "h1"}, {"ttl_ms", -1}}, "ttl_ms"},
      {"wevi_exec_command", {{"host_id", "h1"}, {"command", "ls"}, {"max_output_bytes", 0}}, "max_output_bytes"},
      {"wevi_exec_command", {{"host_id", "h1"}}, "command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const json e = error_of(call(c.tool, c.args));
    EXPECT_EQ(e.at("code"), "INVALID_ARGUMENT") << e.dump();
    EXPECT_EQ(e.at("details"), (json{{"field", c.field}}));
    EXPECT_NE(e.at("message").get<std::string>().find("'" + c.field + "'"), std::string::npos) << e.dump();
  }
  EXPECT_EQ(host->refreshes.load(), 0);
  EXPECT_EQ(host->connects.load(), 0);
  // A refused call claimed nothing: the key then serves other arguments.
  EXPECT_EQ(error_of(call("wevi_list_devices", {{"idem_key", "k"}, {"x", 1}})).at("code"), "INVALID_ARGUMENT");
  EXPECT_EQ(call("wevi_list_devices", {{"idem_key", "k"}}).at("isError"), false);
  EXPECT_EQ(host->refreshes.load(), 1);
}

TEST_F(FrontTest, DuplicateKeyInFlightIsBusy) {
  park_connects();
  const json args{{"host_id", "p"}, {"command", "ls"}, {"idem_key", "same"}};
  auto running = start(tools_call(1, "wevi_exec_command", args).dump());
  settle();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(error_of(call("wevi_exec_command", args, 2)),
            json::parse(R"({"code":"BUSY","dirty":false,"message":"duplicate idem_key request is currently in )"
                        R"(flight","retryable":true})"));
  release("p");
  const auto done = finish(running);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(error_of((*done)->at("result")).at("code"), "HOST_NOT_CONNECTED");
  const auto audit = wevi_zivara::vault::read_mcp_audit_tail(dir.path(), 10);
  ASSERT_EQ(audit.size(), 2u);
  // Newest first: the finished call, then the refusal.
  EXPECT_EQ(audit[0].at("error_code"), "HOST_NOT_CONNECTED");
  EXPECT_EQ(audit[0].at("delivery_state"), "not_delivered");
  EXPECT_EQ(audit[0].at("idem_key"), "wevi_exec_command:same");
  EXPECT_EQ(audit[0].at("host_id"), "p");
  EXPECT_EQ(audit[1].at("error_code"), "BUSY");
}

TEST_F(FrontTest, AuditRecordsOfCalls) {
  host->set_devices({});
  (void)call("wevi_list_devices", json::object());
  (void)call("wevi_fs_stat", json::object());
  EXPECT_EQ(audit_lines(), 0u) << "reading tools are not audited";
  (void)call("wevi_set_mode", {{"host_id", "h2"}, {"mode", "view"}});
  (void)call("wevi_fs_delete", {{"host_id", "h3"}, {"path", "/tmp/x"}});
  const auto audit = wevi_zivara::vault::read_mcp_audit_tail(dir.path(), 10);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1].at("tool"), "wevi_set_mode");
  EXPECT_EQ(audit[1].at("error_code"), "HOST_NOT_CONNECTED");
  EXPECT_EQ(audit[1].at("host_id"), "h2");
  EXPECT_EQ(audit[1].at("idem_key"), nullptr);
  EXPECT_EQ(audit[0].at("tool"), "wevi_fs_delete");
  EXPECT_EQ(audit[0].at("ok"), false);
  EXPECT_EQ(audit[0].at("dirty"), false);
  const std::string key = audit[0].at("idem_key");
  ASSERT_EQ(key.size(), std::string("wevi_fs_delete:auto-").size() + 36) << key;
  EXPECT_TRUE(key.starts_with("wevi_fs_delete:auto-"));
  EXPECT_EQ(key[20 + 8], '-');
  EXPECT_EQ(key[20 + 14], '4') << "a version 4 UUID";
}

TEST_F(FrontTest, CallAbandonedWhileItsToolWaits) {
  park_connects();
  const json args{{"host_id", "gone"}, {"command", "make"}, {"idem_key", "build-1"}};
  asio::cancellation_signal cancel;
  auto running = asio::co_spawn(io, engine->handle_raw_jsonrpc_bytes(tools_call(1, "wevi_exec_command", args).dump()),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  settle();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(engine->in_flight().load(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  run_until(running);
  EXPECT_THROW(running.get(), asio::system_error) << "an abandoned call produces no reply";
  EXPECT_EQ(engine->in_flight().load(), 0u);
  EXPECT_EQ(audit_lines(), 0u);
  EXPECT_EQ(error_of(call("wevi_exec_command", args)),
            json::parse(R"({"code":"IDEM_INDETERMINATE_DIRTY","dirty":true,"message":"previous call with this )"
                        R"(idem_key ended in indeterminate state with dirty=true; inspect state before retrying )"
                        R"(with a fresh idem_key","retryable":false})"));
  EXPECT_EQ(host->connects.load(), 1);
  const auto audit = wevi_zivara::vault::read_mcp_audit_tail(dir.path(), 10);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].at("delivery_state"), "indeterminate");
  EXPECT_EQ(audit[0].at("dirty"), true);
}

}  // namespace
