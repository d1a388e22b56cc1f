#include "app/mcp/cli_dispatcher.hpp"

#include "app/mcp/gateway_files.hpp"
#include "app/mcp/loopback_http.hpp"
#include "app/mcp_cli/headless_host.hpp"
#include "zivara/client/client.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace {

using nlohmann::json;
using DispatchReply = std::expected<json, std::string>;

// The result of a reply value; its "error" member as compact JSON text is the failure.
DispatchReply reply_envelope(const json& reply) {
  if (reply.is_object()) {
    if (const auto error = reply.find("error"); error != reply.end())
      return std::unexpected(error->dump(-1, ' ', false, json::error_handler_t::replace));
    if (const auto result = reply.find("result"); result != reply.end()) return *result;
  }
  return json(nullptr);
}

}  // namespace

void close_engine_sessions(const std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine>& engine) {
  if (!engine) return;
  const auto clients = engine->backend_host()->list_connected_clients();
  for (const auto& client : clients) client->disconnect();
  // What the last calls queued (the text of a final "type" step) leaves before the
  // runtime stops, unless the network holds it up.
  const auto deadline = std::chrono::steady_clock::now() + kCloseSendLimit;
  for (const auto& client : clients) (void)client->wait_for_close_sent(deadline);
}

asio::awaitable<std::unique_ptr<CliMcpDispatcher>> CliMcpDispatcher::connect_auto(
    std::filesystem::path data_dir, std::chrono::milliseconds probe_limit) {
  auto probe = co_await probe_live_gui_mcp(data_dir, probe_limit);
  co_return std::make_unique<CliMcpDispatcher>(Private{}, std::move(data_dir), probe ? probe->first : 0,
                                               probe ? std::optional(std::move(probe->second)) : std::nullopt);
}

CliMcpDispatcher::CliMcpDispatcher(Private, std::filesystem::path data_dir, std::uint16_t port,
                                   std::optional<std::string> token)
    : data_dir_(std::move(data_dir)), port_(port), token_(std::move(token)) {}

CliMcpDispatcher::~CliMcpDispatcher() { close_engine_sessions(engine_); }

asio::awaitable<DispatchReply> CliMcpDispatcher::call_tool(std::string name, json arguments) {
  const std::uint64_t id = next_id_.fetch_add(1);
  json request{{"id", id},
               {"jsonrpc", "2.0"},
               {"method", "tools/call"},
               {"params", {{"arguments", std::move(arguments)}, {"name", std::move(name)}}}};
  if (gui_http_proxy())
    // A failed connection sends this one call in process; the next tries the gateway again.
    if (auto forwarded = co_await forward(request)) co_return std::move(*forwarded);
  co_return co_await in_process(std::move(request));
}

asio::awaitable<std::optional<DispatchReply>> CliMcpDispatcher::forward(const json& request) {
  std::optional<std::string> session_id;
  {
    const std::lock_guard lock(session_mutex_);
    session_id = session_id_;
  }
  auto answer = co_await post_to_gateway(port_, *token_, session_id,
                                         request.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!answer) {
    if (answer.error().connect_failed) co_return std::nullopt;
    co_return std::unexpected("GUI MCP request failed: " + answer.error().text);
  }
  if (auto id = gateway_session_id(*answer)) {
    const std::lock_guard lock(session_mutex_);
    session_id_ = std::move(id);
  }
  const int status = answer->status;
  if (status >= 200 && status <= 299) {
    json reply;
    try {
      reply = json::parse(answer->body);
    } catch (const json::exception& e) {
      co_return std::unexpected(std::string("invalid JSON from GUI MCP server: ") + e.what());
    }
    co_return reply_envelope(reply);
  }
  if (status == 503)
    co_return std::unexpected(std::string("MCP_GATEWAY_DISABLED: MCP gateway is disabled in Wevi Zivara settings"));
  if (status == 401 || status == 403)
    co_return std::unexpected("AUTH_FAILED: GUI MCP gateway rejected bearer token or request headers (HTTP " +
                              std::to_string(status) + ")");
  co_return std::unexpected("GUI MCP gateway returned HTTP " + std::to_string(status));
}

asio::awaitable<DispatchReply> CliMcpDispatcher::in_process(json request) {
  if (!wevi_zivara::vault::load_mcp_local_policy(data_dir_).gateway_enabled)
    co_return std::unexpected(
        std::string("MCP_GATEWAY_DISABLED: local MCP gateway is disabled in Wevi Zivara settings"));
  const auto engine = ensure_headless_engine();
  const auto reply = co_await engine->handle_jsonrpc_value(std::move(request));
  if (!reply) co_return std::unexpected(std::string("empty JSON-RPC response"));
  co_return reply_envelope(*reply);
}

std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine> CliMcpDispatcher::ensure_headless_engine() {
  const std::lock_guard lock(engine_mutex_);
  if (!engine_) engine_ = wevi_zivara::mcp_core::McpAdapterEngine::create(HeadlessCliMcpHost::create(data_dir_));
  return engine_;
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
