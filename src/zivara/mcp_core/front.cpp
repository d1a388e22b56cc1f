// The JSON-RPC 2.0 front: one message in, one reply or none out. Protocol problems are
// JSON-RPC errors; every tool failure is a tool result inside a success.
#include <string>

#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/arg_schema.hpp"
#include "zivara/mcp_core/catalogue.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;
using wevi_proto::unicode::trim_white_space;

const std::string_view kMcpInstructions =
    "1. Capabilities First: Call `wevi_capabilities` before operating a newly connected host; never guess whether "
    "GUI capture, input ack, or file write is enabled.\n"
    "2. Prefer Terminal & Background Mode Over GUI: Whenever a task can be completed via `wevi_exec_command`, "
    "`wevi_term_*`, `wevi_fs_*`, or `wevi_tunnel_*`, prefer `mode=\"background\"` over GUI clicks (zero human "
    "mouse/screen disruption, lower latency, deterministic exit codes).\n"
    "3. Explicit Tri-Modal Control Mode: Sessions start in `view` mode. Call `wevi_set_mode` with "
    "`mode=\"background\"` for terminal/FS/tunnel work or `mode=\"operate\"` for GUI mouse/keyboard control "
    "(optionally with sliding `ttl_ms`), and return to `mode=\"view\"` once done.\n"
    "4. Snapshot Token Discipline: Every `wevi_pointer_action`, `wevi_scroll`, or coordinate-based "
    "`wevi_action_sequence` MUST reference a `snapshot_token` from `wevi_screen_capture` (0ms fast check <= 30s, "
    "automatic perceptual `dhash64` renewal up to 300s). On `FRAME_STALE`, `SNAPSHOT_CHANGED_SINCE_TOKEN`, or "
    "`SNAPSHOT_EPOCH_CHANGED`, inspect the updated screen first.\n"
    "5. Idempotency & Dirty Side-Effects: Pass an optional `idem_key` on mutating calls when deduplicating retries "
    "(auto-generated if omitted). If an error returns `dirty: true` or `IDEM_INDETERMINATE_DIRTY`, STOP automatic "
    "retries immediately and inspect terminal/screen state before deciding next steps.\n"
    "6. Zero Secrets in Tool Arguments: NEVER ask the user to type passwords, PINs, or API tokens into chat or tool "
    "parameters. Call `wevi_open_panel` so the user completes authentication inside the trusted Wevi Zivara UI.\n"
    "7. Respect Human Takeover: If any call returns `PAUSED_BY_HUMAN`, stop operating immediately, explain what you "
    "were doing, and wait for the human user to resume in the Wevi Zivara UI (no model tool can unpause).\n"
    "8. Background Long Tasks: For builds, servers, or interactive AI CLIs (`claude`, `codex`, `gemini`), use "
    "persistent `wevi_term_open` + `wevi_term_write` + `wevi_term_read` (`incremental=true`) instead of huge "
    "`timeout_ms` values.\n"
    "9. Small Bounded Sequences: Keep `wevi_action_sequence` to 1..=8 deterministic steps and re-observe screen "
    "state after navigation or dialog transitions.";

namespace {

McpStructuredError plain_error(std::string code, std::string message, bool retryable = false) {
  return McpStructuredError::new_error(std::move(code), std::move(message), retryable, false);
}

json success(const json& id, json result) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json failure(const json& id, int code, std::string message, std::optional<json> data = std::nullopt) {
  json error{{"code", code}, {"message", std::move(message)}};
  if (data) error["data"] = std::move(*data);
  return json{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}};
}

// Lowers the in-flight count when the request's task ends, also when it is abandoned.
class InFlightSlot {
 public:
  explicit InFlightSlot(std::atomic<std::uint64_t>& count) : count_(count), before_(count.fetch_add(1)) {}
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  ~InFlightSlot() { count_.fetch_sub(1); }
  bool admitted() const { return before_ < kMcpInFlightLimit; }

 private:
  std::atomic<std::uint64_t>& count_;
  const std::uint64_t before_;
};

json initialize_result() {
  return json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"instructions", kMcpInstructions},
              {"protocolVersion", kMcpProtocolVersion},
              {"serverInfo", {{"name", kMcpServerName}, {"version", wevi_proto::policy::app_display_version()}}}};
}

const json& member_or_empty(const json& object, std::string_view key) {
  static const json kEmpty = json::object();
  if (!object.is_object()) return kEmpty;
  const auto it = object.find(key);
  return it == object.end() ? kEmpty : *it;
}

std::string auto_idem_uuid() {
  const std::string hex = vault::random_uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool is_audited(std::string_view name) {
  return is_mutating_mcp_tool(name) || name == "wevi_connect" || name == "wevi_disconnect" || name == "wevi_set_mode";
}

}  // namespace

asio::awaitable<std::optional<json>> McpAdapterEngine::handle_jsonrpc_value(json message) {
  const json* id = nullptr;
  const json* method = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = &*it;
    if (auto it = message.find("method"); it != message.end() && it->is_string()) method = &*it;
  }
  if (!method) {
    if (!id) co_return std::nullopt;
    co_return failure(*id, -32600, "Invalid JSON-RPC request");
  }
  if (!id) co_return std::nullopt;
  const std::string& name = method->get_ref<const std::string&>();
  if (name.starts_with("notifications/")) co_return std::nullopt;

  InFlightSlot slot(in_flight_);
  if (!slot.admitted()) {
    const auto busy = plain_error(
        "BUSY", "exceeded " + std::to_string(kMcpInFlightLimit) + " concurrent in-flight MCP requests", true);
    if (name == "tools/call") co_return success(*id, busy.to_mcp_tool_result());
    co_return failure(*id, -32000, busy.code + ": " + busy.message, busy.to_json());
  }
  if (name == "ping") co_return success(*id, json::object());
  if (name == "initialize") co_return success(*id, initialize_result());
  if (name == "tools/list") co_return success(*id, json{{"tools", build_mcp_tool_definitions()}});
  if (name != "tools/call") co_return failure(*id, -32601, "Method not found: " + name);

  const json& params = member_or_empty(message, "params");
  std::string tool;
  if (params.is_object())
    if (auto it = params.find("name"); it != params.end() && it->is_string())
      tool = std::string(trim_white_space(it->get_ref<const std::string&>()));
  json arguments = json::object();
  if (params.is_object())
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  if (tool.starts_with("ui_"))
    co_return success(*id, plain_error("UI_NAMESPACE_FORBIDDEN",
                                       "ui_* methods are reserved exclusively for the local human UI and cannot "
                                       "be called by models")
                               .to_mcp_tool_result());
  const json request_id = *id;  // the message may not outlive the wait below
  json result = co_await dispatch_tool_call(std::move(tool), std::move(arguments));
  co_return success(request_id, std::move(result));
}

asio::awaitable<std::expected<std::optional<json>, McpStructuredError>> McpAdapterEngine::handle_raw_jsonrpc_bytes(
    std::string bytes) {
  if (bytes.size() > kMcpRawMessageLimit)
    co_return std::unexpected(plain_error("MESSAGE_TOO_LARGE", "MCP request exceeds 512 KiB hard limit"));
  if (check_json_depth(bytes))
    co_return std::unexpected(plain_error("INVALID_ARGUMENT", "JSON nesting depth exceeds 32"));
  json value;
  try {
    value = json::parse(bytes);
  } catch (const json::exception& e) {
    co_return std::unexpected(
        plain_error("SESSION_LOST", std::string("JSON stream parse error (fail-closed): ") + e.what()));
  }
  co_return co_await handle_jsonrpc_value(std::move(value));
}

asio::awaitable<json> McpAdapterEngine::dispatch_tool_call(std::string name, json args) {
  const rt::MonoTime arrival = clock_.now();
  const bool audited = is_audited(name);
  std::optional<std::string> key;
  if (args.is_object())
    if (auto it = args.find("idem_key"); it != args.end() && it->is_string())
      if (const auto t = trim_white_space(it->get_ref<const std::string&>()); !t.empty())
        key = name + ":" + std::string(t);
  if (!key && is_mutating_mcp_tool(name)) key = name + ":auto-" + auto_idem_uuid();

  auto refuse = [&](McpStructuredError e, IdemDeliveryState state) {
    if (audited) append_tool_call_audit(name, infer_audit_host_id(args, nullptr), key, {false, e.code, state, e.dirty});
    return e.to_mcp_tool_result();
  };

  // Arguments the tool's schema refuses are answered before anything runs or is claimed.
  if (auto checked = check_tool_arguments(name, args); !checked)
    co_return refuse(std::move(checked.error()), IdemDeliveryState::NotDelivered);

  std::optional<IdemClaimGuard> guard;
  if (key) {
    auto outcome = idem_store_.claim(*key, compute_canonical_args_digest(name, args), clock_.unix_millis());
    if (auto* claimed = std::get_if<IdemClaimed>(&outcome)) {
      guard.emplace(std::move(claimed->guard));
    } else if (auto* replay = std::get_if<IdemReplay>(&outcome)) {
      json value = std::move(replay->result);
      if (value.is_object()) value["replayed"] = true;
      if (audited)
        append_tool_call_audit(name, infer_audit_host_id(args, &value), key,
                               {true, std::nullopt, IdemDeliveryState::Acked, false});
      co_return wrap_ok_tool_result(std::move(value));
    } else if (std::holds_alternative<IdemConflict>(outcome)) {
      co_return refuse(plain_error("IDEM_CONFLICT",
                                   "reused idem_key with different tool arguments; generate a fresh idem_key for new "
                                   "parameters"),
                       IdemDeliveryState::NotDelivered);
    } else if (std::holds_alternative<IdemInFlight>(outcome)) {
      co_return refuse(plain_error("BUSY", "duplicate idem_key request is currently in flight", true),
                       IdemDeliveryState::NotDelivered);
    } else {
      const bool dirty = std::get<IdemIndeterminate>(outcome).dirty;
      co_return refuse(McpStructuredError::new_error(
                           "IDEM_INDETERMINATE_DIRTY",
                           "previous call with this idem_key ended in indeterminate state with dirty=true; inspect "
                           "state before retrying with a fresh idem_key",
                           false, dirty),
                       IdemDeliveryState::Indeterminate);
    }
  }

  // The only wait of the call: an abandoned call ends here, and `guard` leaves its claim
  // indeterminate.
  McpToolResult outcome = co_await execute_tool_inner(name, args, arrival);
  if (outcome) {
    if (guard) guard->finish(outcome->state, false, outcome->value);
    if (audited)
      append_tool_call_audit(name, infer_audit_host_id(args, &outcome->value), key,
                             {true, std::nullopt, outcome->state, false});
    co_return wrap_ok_tool_result(std::move(outcome->value));
  }
  const McpStructuredError& e = outcome.error();
  const auto state = e.dirty ? IdemDeliveryState::Indeterminate : IdemDeliveryState::NotDelivered;
  if (guard) guard->finish(state, e.dirty, nullptr);
  co_return refuse(e, state);
}

}  // namespace wevi_zivara::mcp_core
