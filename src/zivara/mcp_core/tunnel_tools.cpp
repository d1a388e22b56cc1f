// The port-forward tools: open, list and close the connected hosts' local forwards.
#include <algorithm>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

// A forward shorter than this expires before an agent can use it.
constexpr std::uint64_t kMinTunnelTtlSecs = 5;

// The forward as the tools show it: "label" null rather than left out.
json forward_record(const tunnel::LocalPortForwardInfo& info) {
  json j = tunnel::to_json(info);
  if (!j.contains("label")) j["label"] = nullptr;
  return j;
}

void append_forwards(const client::WrpZivaraClient& c, json& out) {
  for (const auto& info : c.list_local_port_forwards()) out.push_back(forward_record(info));
}

}  // namespace

asio::awaitable<McpToolResult> run_tunnel_open(McpToolCall& call) {
  const McpResolvedTarget& resolved = *call.resolved;
  const json& args = call.args;
  if (auto gate = call.engine.require_background_or_operate_mode(resolved.client->identity.host_id); !gate)
    co_return std::unexpected(gate.error());
  if (auto scope = check_target_mcp_scope(resolved.target, "terminal_exec"); !scope)
    co_return std::unexpected(scope.error());
  const auto zivara_host = required_str(args, "zivara_host");
  if (!zivara_host) co_return std::unexpected(zivara_host.error());
  const auto zivara_port = unsigned_arg(args, "zivara_port");
  if (!zivara_port || *zivara_port == 0 || *zivara_port > 65535)
    co_return std::unexpected(invalid_argument("zivara_port must be an integer in 1..=65535"));
  const std::uint64_t local_port = unsigned_arg(args, "local_port").value_or(0);
  if (local_port > 65535) co_return std::unexpected(invalid_argument("local_port must be in 0..=65535"));
  const json* bind_arg = arg_member(args, "bind_ip");
  const auto bind_ip =
      normalize_loopback_bind_ip(bind_arg && bind_arg->is_string() ? bind_arg->get_ref<const std::string&>() : "");
  if (!bind_ip) co_return std::unexpected(invalid_argument(bind_ip.error()));
  std::optional<std::string> label;
  if (const json* l = arg_member(args, "label"); l && l->is_string()) label = l->get<std::string>();
  auto ttl_secs = unsigned_arg(args, "ttl_secs");
  if (ttl_secs) ttl_secs = std::max(*ttl_secs, kMinTunnelTtlSecs);

  auto opened = resolved.client->open_local_port_forward_with_origin(
      resolved.target.id, *zivara_host, static_cast<std::uint16_t>(*zivara_port),
      static_cast<std::uint16_t>(local_port), *bind_ip, std::move(label), ttl_secs, true);
  if (!opened) co_return std::unexpected(McpStructuredError::from_backend_err(opened.error(), false));
  co_return McpToolSuccess{json{{"ok", true}, {"tunnel", forward_record(*opened)}}, IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_tunnel_list(McpToolCall& call) {
  McpAdapterEngine& engine = call.engine;
  json tunnels = json::array();
  const bool named = trimmed_string(call.args, "host_id").has_value();
  // Our client never runs a session in the clear (the handshake refuses plaintext), so
  // every client listed here is end-to-end encrypted.
  if (!named) {
    auto clients = engine.backend_host()->list_connected_clients();
    std::erase_if(clients, [](const ClientHandle& c) { return !c || !c->is_connected(); });
    if (!clients.empty()) {
      for (const auto& c : clients) append_forwards(*c, tunnels);
      co_return McpToolSuccess{json{{"ok", true}, {"tunnels", std::move(tunnels)}}, IdemDeliveryState::Acked};
    }
    // None live: the usual resolution, which may dial the last bound host again.
  }
  if (auto resolved = co_await resolve_call_target(call); !resolved)
    co_return std::unexpected(std::move(resolved.error()));
  if (named)
    if (auto open = engine.require_not_paused(call.resolved->client->identity.host_id); !open)
      co_return std::unexpected(open.error());
  append_forwards(*call.resolved->client, tunnels);
  co_return McpToolSuccess{json{{"ok", true}, {"tunnels", std::move(tunnels)}}, IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_tunnel_close(McpToolCall& call) {
  const auto tunnel_id = trimmed_string(call.args, "tunnel_id");
  const bool all = optional_bool_arg(call.args, "all").value_or(false);
  if (!tunnel_id && !all)
    co_return std::unexpected(invalid_argument("wevi_tunnel_close requires either 'tunnel_id' or 'all': true"));
  const McpResolvedTarget& resolved = *call.resolved;
  if (auto gate = call.engine.require_background_or_operate_mode(resolved.client->identity.host_id); !gate)
    co_return std::unexpected(gate.error());
  const std::size_t closed =
      resolved.client->close_local_port_forward(all ? std::nullopt : std::optional<std::string_view>(*tunnel_id));
  co_return McpToolSuccess{json{{"closed_count", closed}, {"ok", true}}, IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core
