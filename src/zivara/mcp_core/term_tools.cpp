// The terminal tools on the host's PTY sessions and the engine's record of the terminals
// an agent attached: a screen mirror and the output's text with the agent's cursor.
#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/event/message.hpp"
#include "proto/request/request.hpp"
#include "proto/wire/term_packet.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/tools.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

void AttachedMcpTerm::absorb(std::string_view bytes) {
  if (bytes.empty()) return;
  (void)screen.feed(bytes);
  text.absorb(bytes);
}

namespace {

constexpr std::size_t kTermInputCap = 16 * 1024;
constexpr std::uint64_t kReadWaitMs = 120;
constexpr std::uint64_t kScrollbackDefault = 40;
constexpr std::uint64_t kOpenCols = 120, kOpenRows = 36;
constexpr std::uint16_t kMinCols = 20, kMinRows = 6;
constexpr std::uint64_t kOpenReplySecs = 15;

using TermKey = std::pair<std::string, std::string>;

AttachedMcpTerm new_attached_term(std::uint16_t cols, std::uint16_t rows, std::string_view initial,
                                  std::uint16_t term_num, const std::shared_ptr<client::WrpZivaraClient>& session) {
  AttachedMcpTerm term{pty::vt::VtScreenBuffer(cols, rows), TermTextRing{}, 0, term_num, std::nullopt, session};
  term.absorb(initial);
  return term;
}

std::string_view term_bytes_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

json term_summaries_json(const std::vector<wevi_proto::ZivaraTerminalSummary>& list) {
  json out = json::array();
  for (const auto& s : list) {
    json v;
    wevi_proto::json_value(v, s);
    out.push_back(std::move(v));
  }
  return out;
}

asio::awaitable<void> term_sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// The gate of the tool and the "terminal_exec" scope.
std::expected<void, McpStructuredError> term_gate_and_scope(McpToolCall& call, bool background_or_operate) {
  const std::string& host_id = call.resolved->client->identity.host_id;
  auto gate = background_or_operate ? call.engine.require_background_or_operate_mode(host_id)
                                    : call.engine.require_not_paused(host_id);
  if (!gate) return std::unexpected(std::move(gate.error()));
  return check_target_mcp_scope(call.resolved->target, "terminal_exec");
}

// What the tools on an existing session check first: the gate, the scope, "term_id".
ArgResult<std::string_view> term_session_prelude(McpToolCall& call, bool background_or_operate) {
  if (auto checked = term_gate_and_scope(call, background_or_operate); !checked)
    return std::unexpected(std::move(checked.error()));
  return required_str(call.args, "term_id");
}

TermKey term_key(const McpToolCall& call, std::string_view term_id) {
  return {call.resolved->client->identity.host_id, std::string(term_id)};
}

// Absorbs a drained chunk into the record, if there is one, and returns the text the
// agent has not seen yet (the cursor moves past it). Without a record: empty.
std::string absorb_and_take_new_text(McpAdapterEngine& engine, const TermKey& key, std::string_view chunk) {
  return engine.attached_terms()
      .with([&](AttachedTermTable& t) -> std::string {
        const auto it = t.find(key);
        if (it == t.end()) return {};
        AttachedMcpTerm& term = it->second;
        term.absorb(chunk);
        std::string text = term.text.text_since(term.read_cursor);
        term.read_cursor = term.text.total_chars();
        return text;
      })
      .value_or(std::string());
}

}  // namespace

asio::awaitable<std::expected<std::uint16_t, McpStructuredError>> McpAdapterEngine::ensure_mcp_term_attached(
    std::shared_ptr<client::WrpZivaraClient> client, std::string target_id, std::string term_id) {
  const TermKey key{client->identity.host_id, term_id};
  const auto known = attached_terms_.read([&](const AttachedTermTable& t) -> std::optional<std::uint16_t> {
    const auto it = t.find(key);
    // A number of an earlier session of the host means nothing to this one.
    if (it == t.end() || it->second.session.lock() != client) return std::nullopt;
    return it->second.term_num;
  });
  if (known && *known) co_return **known;
  // Size 0 x 0: attaching leaves the session's size as it is.
  auto op = client->attach_terminal(std::move(target_id), std::move(term_id), 0, 0, std::nullopt);
  auto attached = co_await std::move(op);
  if (!attached) co_return std::unexpected(McpStructuredError::from_backend_err(attached.error(), false));
  auto term = new_attached_term(std::max<std::uint16_t>(attached->summary.cols, kMinCols),
                                std::max<std::uint16_t>(attached->summary.rows, kMinRows),
                                term_bytes_text(attached->initial_output), attached->term_num, client);
  (void)attached_terms_.with([&](AttachedTermTable& t) { t.insert_or_assign(key, std::move(term)); });
  co_return attached->term_num;
}

asio::awaitable<McpToolResult> run_term_list(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  if (auto gate = call.engine.require_not_paused(resolved.client->identity.host_id); !gate)
    co_return std::unexpected(std::move(gate.error()));
  auto op = resolved.client->list_terminals(resolved.target.id);
  auto list = co_await std::move(op);
  if (!list) co_return std::unexpected(McpStructuredError::from_backend_err(list.error(), false));
  co_return McpToolSuccess{json{{"ok", true}, {"sessions", term_summaries_json(*list)}}, IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_term_open(McpToolCall& call) {
  if (auto checked = term_gate_and_scope(call, true); !checked) co_return std::unexpected(std::move(checked.error()));
  const McpResolvedTarget& resolved = *call.resolved;
  const json& args = call.args;
  // The first of "title" and "custom_title" that is present decides.
  const auto title =
      arg_member(args, "title") ? optional_string_arg(args, "title") : optional_string_arg(args, "custom_title");
  const auto shell = optional_string_arg(args, "shell");
  const auto cwd = optional_string_arg(args, "cwd");
  auto env = parse_optional_env_map(args, "env");
  if (!env) co_return std::unexpected(std::move(env.error()));
  // Sizes within 20..400 x 6..200 by the schema.
  const auto cols = static_cast<std::uint16_t>(optional_u64_arg(args, "cols").value_or(kOpenCols));
  const auto rows = static_cast<std::uint16_t>(optional_u64_arg(args, "rows").value_or(kOpenRows));
  const bool persistent = optional_bool_arg(args, "persistent").value_or(true);

  client::ZivaraTerminalAttachment opened;
  if (env->empty()) {
    auto op = resolved.client->open_terminal(resolved.target.id, title, shell, cwd, cols, rows, persistent, true);
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(McpStructuredError::from_backend_err(reply.error(), false));
    opened = std::move(*reply);
  } else {
    wevi_proto::request::OpenTerminal request{
        resolved.target.id, title, shell, cols, rows, cwd, std::map<std::string, std::string>(env->begin(), env->end()),
        persistent,         true};
    auto op = resolved.client->call_rpc(wevi_proto::WrpRpcRequest(std::move(request)), kOpenReplySecs,
                                        client::CallKinds{{wevi_proto::WrpEvent::TerminalAttached}, {}});
    auto reply = co_await std::move(op);
    // A host's `error` event arrives as the call's failure text.
    if (!reply) co_return std::unexpected(McpStructuredError::from_backend_err(reply.error(), false));
    const auto* a = reply->get<wevi_proto::event::TerminalAttached>();
    if (!a)
      co_return std::unexpected(McpStructuredError::new_error(
          "EXECUTION_FAILED", "unexpected open_terminal reply: " + reply->debug_text(), false, false));
    auto bytes = ws::base64_decode(a->payload_base64);
    opened = client::ZivaraTerminalAttachment{a->summary, a->hydrate_mode, a->term_num,
                                              bytes ? std::move(*bytes) : std::vector<std::uint8_t>{}};
  }
  auto term = new_attached_term(cols, rows, term_bytes_text(opened.initial_output), opened.term_num, resolved.client);
  (void)call.engine.attached_terms().with(
      [&](AttachedTermTable& t) { t.insert_or_assign(term_key(call, opened.summary.term_id), std::move(term)); });
  json session;
  wevi_proto::json_value(session, opened.summary);
  co_return McpToolSuccess{json{{"hydrate_mode", opened.hydrate_mode}, {"ok", true}, {"session", std::move(session)}},
                           IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_term_write(McpToolCall& call) {
  const auto term_id = term_session_prelude(call, true);
  if (!term_id) co_return std::unexpected(term_id.error());
  const McpResolvedTarget& resolved = *call.resolved;
  McpAdapterEngine& engine = call.engine;
  const auto input = required_str(call.args, "input");
  if (!input) co_return std::unexpected(input.error());
  if (input->size() > kTermInputCap)
    co_return std::unexpected(
        McpStructuredError::new_error("MESSAGE_TOO_LARGE", "terminal input exceeds 16 KiB cap", false, false));
  const std::uint64_t wait = optional_u64_arg(call.args, "wait_ms").value_or(0);  // at most 5 s
  auto num = co_await engine.ensure_mcp_term_attached(resolved.client, resolved.target.id, std::string(*term_id));
  if (!num) co_return std::unexpected(std::move(num.error()));

  const auto ipc_start = engine.clock().now();
  const auto sent =
      resolved.client->send_terminal_input(*num, {reinterpret_cast<const std::uint8_t*>(input->data()), input->size()});
  const auto ipc = engine.clock().now() - ipc_start;
  if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  std::string observed;
  if (wait > 0) {
    co_await term_sleep_ms(wait);
    auto drained = resolved.client->drain_terminal_output(*num);
    if (!drained.data.empty())
      observed = absorb_and_take_new_text(engine, term_key(call, *term_id), term_bytes_text(drained.data));
    // The exit is reported by the next read.
    if (drained.exit)
      (void)engine.attached_terms().with([&](AttachedTermTable& t) {
        if (const auto it = t.find(term_key(call, *term_id)); it != t.end()) it->second.exit = std::move(drained.exit);
      });
  }
  json value{{"bytes_written", input->size()},
             {"confirmation", "delivered"},
             {"observed_change", !observed.empty()},
             {"observed_output", std::move(observed)},
             {"ok", true},
             {"term_id", *term_id}};
  value["timing_ms"] = tool_timing_json(call, ipc, whole_ms(ipc), wait);
  co_return McpToolSuccess{std::move(value), IdemDeliveryState::Delivered};
}

asio::awaitable<McpToolResult> run_term_read(McpToolCall& call) {
  const auto term_id = term_session_prelude(call, false);
  if (!term_id) co_return std::unexpected(term_id.error());
  const McpResolvedTarget& resolved = *call.resolved;
  McpAdapterEngine& engine = call.engine;
  const bool snapshot = optional_bool_arg(call.args, "screen_snapshot").value_or(false);
  const std::uint64_t scrollback = optional_u64_arg(call.args, "scrollback_lines").value_or(kScrollbackDefault);
  const bool incremental = optional_bool_arg(call.args, "incremental").value_or(!snapshot);
  const std::uint64_t wait = optional_u64_arg(call.args, "wait_ms").value_or(kReadWaitMs);  // at most 5 s
  auto num = co_await engine.ensure_mcp_term_attached(resolved.client, resolved.target.id, std::string(*term_id));
  if (!num) co_return std::unexpected(std::move(num.error()));
  if (wait > 0) co_await term_sleep_ms(wait);

  auto drained = resolved.client->drain_terminal_output(*num);
  const std::string_view mode = snapshot ? "vt_snapshot" : incremental ? "incremental" : "full_ring";
  std::optional<client::TerminalExitReport> exit = std::move(drained.exit);
  std::string text = engine.attached_terms()
                         .with([&](AttachedTermTable& t) -> std::string {
                           const auto it = t.find(term_key(call, *term_id));
                           if (it == t.end()) return {};
                           AttachedMcpTerm& term = it->second;
                           term.absorb(term_bytes_text(drained.data));
                           if (!exit) exit = std::exchange(term.exit, std::nullopt);
                           // No more output comes: a cut character's bytes are text now.
                           if (exit) term.text.finish();
                           if (snapshot) return term.screen.render_plain_text(scrollback);
                           if (!incremental) return std::string(term.text.kept_text());
                           std::string fresh = term.text.text_since(term.read_cursor);
                           term.read_cursor = term.text.total_chars();
                           return fresh;
                         })
                         .value_or(std::string());
  json exited = nullptr;
  if (exit)
    exited = json{{"exit_code", exit->exit_code ? json(*exit->exit_code) : json(nullptr)}, {"reason", exit->reason}};
  co_return McpToolSuccess{json{{"exited", std::move(exited)},
                                {"latest_offset", drained.acked_offset ? json(*drained.acked_offset) : json(nullptr)},
                                {"mode", mode},
                                {"ok", true},
                                {"term_id", *term_id},
                                {"text", std::move(text)}},
                           IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_term_signal(McpToolCall& call) {
  const auto term_id = term_session_prelude(call, true);
  if (!term_id) co_return std::unexpected(term_id.error());
  const McpResolvedTarget& resolved = *call.resolved;
  const auto signal = required_str(call.args, "signal");
  if (!signal) co_return std::unexpected(signal.error());
  auto num = co_await call.engine.ensure_mcp_term_attached(resolved.client, resolved.target.id, std::string(*term_id));
  if (!num) co_return std::unexpected(std::move(num.error()));
  // One of the schema's names: "eof" or a signal the wire names.
  std::expected<void, std::string> sent;
  if (*signal == "eof") {
    constexpr std::uint8_t kEndOfInput = 0x04;
    sent = resolved.client->send_terminal_input(*num, {&kEndOfInput, 1});
  } else {
    const auto code = wevi_proto::wire::term_signal_from_name(*signal);
    if (!code) co_return std::unexpected(invalid_argument("unsupported signal '" + std::string(*signal) + "'"));
    sent = resolved.client->send_terminal_signal(*num, *code);
  }
  if (!sent) co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  co_return McpToolSuccess{json{{"ok", true}, {"signal", *signal}, {"term_id", *term_id}},
                           IdemDeliveryState::Delivered};
}

asio::awaitable<McpToolResult> run_term_resize(McpToolCall& call) {
  const auto term_id = term_session_prelude(call, true);
  if (!term_id) co_return std::unexpected(term_id.error());
  const McpResolvedTarget& resolved = *call.resolved;
  // Both present, within 20..400 x 6..200, by the schema.
  const auto c = call.args.at("cols").get<std::uint16_t>(), r = call.args.at("rows").get<std::uint16_t>();
  auto num = co_await call.engine.ensure_mcp_term_attached(resolved.client, resolved.target.id, std::string(*term_id));
  if (!num) co_return std::unexpected(std::move(num.error()));
  if (auto sent = resolved.client->send_terminal_resize(*num, c, r, 0, 0); !sent)
    co_return std::unexpected(McpStructuredError::from_backend_err(sent.error(), true));
  (void)call.engine.attached_terms().with([&](AttachedTermTable& t) {
    if (const auto it = t.find(term_key(call, *term_id)); it != t.end()) it->second.screen.resize(c, r);
  });
  co_return McpToolSuccess{json{{"cols", c}, {"ok", true}, {"rows", r}, {"term_id", *term_id}},
                           IdemDeliveryState::Delivered};
}

asio::awaitable<McpToolResult> run_term_close(McpToolCall& call) {
  const auto term_id = term_session_prelude(call, true);
  if (!term_id) co_return std::unexpected(term_id.error());
  const McpResolvedTarget& resolved = *call.resolved;
  const bool force_kill = optional_bool_arg(call.args, "force_kill").value_or(true);
  auto op = resolved.client->close_terminal(resolved.target.id, std::string(*term_id), force_kill);
  auto remaining = co_await std::move(op);
  if (!remaining) co_return std::unexpected(McpStructuredError::from_backend_err(remaining.error(), true));
  (void)call.engine.attached_terms().with([&](AttachedTermTable& t) { t.erase(term_key(call, *term_id)); });
  co_return McpToolSuccess{
      json{{"closed_term_id", *term_id}, {"ok", true}, {"remaining_sessions", term_summaries_json(*remaining)}},
      IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core
