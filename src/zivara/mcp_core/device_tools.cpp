// The device and session tools.
#include <algorithm>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/args.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

constexpr std::string_view kBadMode = "mode must be 'view', 'background', or 'operate'";

json lease_json(const McpSessionTriad& t) {
  return t.mode_lease_remaining_ms ? json(*t.mode_lease_remaining_ms) : json(nullptr);
}

std::optional<wevi_proto::KnownUserPaths> first_known_paths(const client::WrpZivaraClient& c) {
  for (const auto& t : c.cached_targets())
    if (t.capabilities.terminal && t.capabilities.terminal->known_paths) return t.capabilities.terminal->known_paths;
  return std::nullopt;
}

}  // namespace

void McpAdapterEngine::enrich_device_session_fields(const std::string& host_id,
                                                    const std::optional<wevi_proto::KnownUserPaths>& known_paths,
                                                    json& row) {
  const auto [triad, remaining] = host_id.empty() ? std::pair{McpSessionTriad{}, std::optional<std::uint64_t>{}}
                                                  : effective_triad_and_lease(host_id, false);
  row["mode"] = control_mode_json(triad.mode);
  row["mode_lease_remaining_ms"] = remaining ? json(*remaining) : json(nullptr);
  row["session_state"] = triad.to_json();
  if (known_paths) {
    json value;
    wevi_proto::json_value(value, *known_paths);
    row["known_paths"] = std::move(value);
    return;
  }
  if (row.contains("known_paths")) return;
  json found = nullptr;
  if (const auto it = row.find("targets"); it != row.end() && it->is_array())
    for (const auto& t : *it) {
      if (!t.is_object()) continue;
      const auto caps = t.find("capabilities");
      if (caps == t.end() || !caps->is_object()) continue;
      const auto term = caps->find("terminal");
      if (term == caps->end() || !term->is_object()) continue;
      if (const auto paths = term->find("known_paths"); paths != term->end() && !paths->is_null()) {
        found = *paths;
        break;
      }
    }
  row["known_paths"] = std::move(found);
}

asio::awaitable<McpToolResult> run_list_devices(McpToolCall& call) {
  McpBackendHost& host = *call.engine.backend_host();
  const std::optional<std::string> cloud_error = co_await host.refresh_known_devices();
  json devices = json::array();
  for (json entry : host.list_known_devices()) {
    if (entry.is_object()) {
      std::string host_id;
      if (const auto it = entry.find("host_id"); it != entry.end() && it->is_string())
        host_id = std::string(wevi_proto::unicode::trim_white_space(it->get_ref<const std::string&>()));
      std::optional<wevi_proto::KnownUserPaths> paths;
      if (!host_id.empty())
        if (const auto client = host.get_connected_client(host_id)) {
          entry["connected"] = true;
          paths = first_known_paths(*client);
        }
      call.engine.enrich_device_session_fields(host_id, paths, entry);
    }
    devices.push_back(std::move(entry));
  }
  json content{{"devices", std::move(devices)}, {"ok", true}};
  if (cloud_error) content["cloud_error"] = *cloud_error;
  co_return McpToolSuccess{std::move(content), IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core

namespace wevi_zivara::mcp_core {

std::string_view transport_kind(const client::ClientIdentity& id) {
  if (!id.via_relay) return "direct_p2p";
  return id.relay_kind == 2 ? "self_hosted_relay" : "official_relay";
}

asio::awaitable<McpToolResult> run_connect(McpToolCall& call) {
  McpAdapterEngine& engine = call.engine;
  const json* named = arg_member(call.args, "host_id");
  std::string host_id;
  if (named && named->is_string())
    host_id = std::string(wevi_proto::unicode::trim_white_space(named->get_ref<const std::string&>()));
  if (host_id.empty()) co_return std::unexpected(invalid_argument("wevi_connect requires 'host_id'"));
  std::optional<McpControlMode> mode;
  if (const auto text = trimmed_string(call.args, "mode")) {
    mode = parse_mcp_control_mode(*text);
    if (!mode) co_return std::unexpected(invalid_argument(std::string(kBadMode)));
  }
  const auto fallback = parse_optional_fallback_mode(call.args);
  if (!fallback) co_return std::unexpected(fallback.error());
  const auto ttl_ms = optional_u64_arg(call.args, "ttl_ms");
  if (auto open = engine.require_not_paused(host_id); !open) co_return std::unexpected(open.error());
  if (mode && *mode != McpControlMode::View && !engine.allow_agent_operate())
    co_return std::unexpected(McpStructuredError::new_error(
        "PERM_VIEW_ONLY",
        "human user locked this controller to View-Only mode in Wevi Zivara settings; agent cannot connect in "
        "background or operate mode",
        false, false));

  // Asking the host for trust is the agent's explicit choice (the schema checked the type).
  const json* trust = arg_member(call.args, "trust");
  const bool ask_trust = trust && trust->is_boolean() && trust->get<bool>();
  auto connected = co_await engine.backend_host()->connect_authorized_device(host_id, ask_trust);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  const ClientHandle client = std::move(*connected);
  const client::ClientIdentity& id = client->identity;
  if (auto open = engine.require_not_paused(id.host_id); !open) co_return std::unexpected(open.error());
  engine.ui_bump_epoch(id.host_id);
  engine.mark_host_bound(id.host_id);
  if (mode)
    if (auto set = engine.apply_control_mode_and_lease(id.host_id, *mode, ttl_ms, *fallback); !set)
      co_return std::unexpected(set.error());

  const auto [triad, remaining] = engine.effective_triad_and_lease(id.host_id, false);
  json targets = json::array();
  for (const auto& t : client->cached_targets()) {
    json value;
    wevi_proto::json_value(value, t);
    targets.push_back(std::move(value));
  }
  json known_paths = nullptr;
  if (const auto paths = first_known_paths(*client)) wevi_proto::json_value(known_paths, *paths);
  co_return McpToolSuccess{
      json{{"host_id", id.host_id},
           {"host_identity_pubkey_hex", id.host_identity_pubkey_hex ? json(*id.host_identity_pubkey_hex) : json()},
           {"host_name", id.host_name},
           {"host_platform", id.host_platform},
           {"known_paths", std::move(known_paths)},
           {"mode", control_mode_json(triad.mode)},
           {"mode_lease_remaining_ms", remaining ? json(*remaining) : json(nullptr)},
           {"ok", true},
           {"rtt_ms", client->rtt_ms.load()},
           {"session_state", triad.to_json()},
           {"targets", std::move(targets)},
           {"transport_kind", transport_kind(id)}},
      IdemDeliveryState::Acked};
}

namespace {

using namespace std::chrono_literals;
constexpr auto kWaitPoll = 120ms;
// A wait for a session dials at most this often; between dials it looks for a live one.
constexpr auto kRedialEvery = 2s;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether the call's host has a live session now, without dialling.
bool has_live_session(McpAdapterEngine& engine, const json& args) {
  McpBackendHost& host = *engine.backend_host();
  if (const auto id = trimmed_string(args, "host_id")) {
    const auto c = host.get_connected_client(*id);
    return c && c->is_connected();
  }
  auto clients = host.list_connected_clients();
  return std::count_if(clients.begin(), clients.end(), [](const ClientHandle& c) { return c && c->is_connected(); }) ==
         1;
}

}  // namespace

asio::awaitable<McpToolResult> run_capabilities(McpToolCall& call) {
  McpAdapterEngine& engine = call.engine;
  const std::string wait_for = trimmed_string(call.args, "wait_for").value_or("");
  const auto timeout = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(optional_u64_arg(call.args, "timeout_ms").value_or(5000), 100, 15'000));
  if (wait_for == "connected") {
    const auto limit = engine.clock().now() + timeout;
    std::optional<rt::MonoTime> last_dial;
    while (engine.clock().now() < limit) {
      if (has_live_session(engine, call.args)) break;
      if (!last_dial || engine.clock().now() - *last_dial >= kRedialEvery) {
        last_dial = engine.clock().now();
        if (co_await resolve_call_target(call)) break;
      }
      co_await sleep_for(kWaitPoll);
    }
  }
  // The pair the wait's dial found, or resolved now.
  if (auto resolved = co_await resolve_call_target(call); !resolved)
    co_return std::unexpected(std::move(resolved.error()));
  const ClientHandle& client = call.resolved->client;
  const wevi_proto::ZivaraTargetSummary& target = call.resolved->target;
  const std::string& host_id = client->identity.host_id;

  bool satisfied = true;
  if (!wait_for.empty()) {
    const auto limit = engine.clock().now() + timeout;
    for (;;) {
      if (wait_for == "connected") {
        satisfied = client->is_connected();
      } else if (wait_for == "resumed") {
        satisfied = !engine.effective_triad_and_lease(host_id, false).first.paused;
      } else if (wait_for == "bell") {
        const auto terms = co_await client->list_terminals(target.id);
        satisfied = terms && std::any_of(terms->begin(), terms->end(), [](const auto& t) { return t.bell_pending; });
      } else {
        co_return std::unexpected(invalid_argument("wait_for must be 'connected', 'resumed', or 'bell'"));
      }
      if (satisfied || engine.clock().now() >= limit) break;
      co_await sleep_for(kWaitPoll);
    }
  }

  const auto [triad, remaining] = engine.effective_triad_and_lease(host_id, false);
  json capabilities;
  wevi_proto::json_value(capabilities, target.capabilities);
  json known_paths = nullptr;
  if (target.capabilities.terminal && target.capabilities.terminal->known_paths)
    wevi_proto::json_value(known_paths, *target.capabilities.terminal->known_paths);
  co_return McpToolSuccess{json{{"allow_agent_operate", engine.allow_agent_operate()},
                                {"capabilities", std::move(capabilities)},
                                {"host_id", host_id},
                                {"host_name", client->identity.host_name},
                                {"known_paths", std::move(known_paths)},
                                {"mode", control_mode_json(triad.mode)},
                                {"mode_lease_remaining_ms", remaining ? json(*remaining) : json(nullptr)},
                                {"ok", true},
                                {"refresh_rate", target.refresh_rate},
                                {"resolution", json::array({target.resolution.width, target.resolution.height})},
                                {"session_state", triad.to_json()},
                                {"target_id", target.id},
                                {"wait_satisfied", satisfied}},
                           IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_set_mode(McpToolCall& call) {
  if (auto resolved = co_await resolve_call_target(call); !resolved)
    co_return std::unexpected(std::move(resolved.error()));
  const std::string& host_id = call.resolved->client->identity.host_id;
  const auto mode_text = trimmed_string(call.args, "mode");
  const auto mode = mode_text ? parse_mcp_control_mode(*mode_text) : std::nullopt;
  if (!mode) co_return std::unexpected(invalid_argument(std::string(kBadMode)));
  const auto fallback = parse_optional_fallback_mode(call.args);
  if (!fallback) co_return std::unexpected(fallback.error());
  const auto triad =
      call.engine.apply_control_mode_and_lease(host_id, *mode, optional_u64_arg(call.args, "ttl_ms"), *fallback);
  if (!triad) co_return std::unexpected(triad.error());
  co_return McpToolSuccess{json{{"host_id", host_id},
                                {"mode", control_mode_json(triad->mode)},
                                {"mode_lease_remaining_ms", lease_json(*triad)},
                                {"ok", true},
                                {"session_state", triad->to_json()}},
                           IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_open_panel(McpToolCall& call) {
  const json* panel_arg = arg_member(call.args, "panel");
  const std::string panel = panel_arg && panel_arg->is_string() ? panel_arg->get<std::string>() : "devices";
  std::optional<std::string> host_id;
  if (const json* h = arg_member(call.args, "host_id"); h && h->is_string()) host_id = h->get<std::string>();
  auto shown = call.engine.backend_host()->open_trusted_ui_panel(panel, host_id);
  if (!shown)
    co_return std::unexpected(McpStructuredError::new_error("UI_UNAVAILABLE", std::move(shown.error()), false, false));
  co_return McpToolSuccess{json{{"detail", std::move(*shown)}, {"ok", true}, {"panel", panel}},
                           IdemDeliveryState::Acked};
}

asio::awaitable<McpToolResult> run_disconnect(McpToolCall& call) {
  // Never dials: the named host, or the one live session.
  std::string host_id;
  if (auto named = trimmed_string(call.args, "host_id")) {
    host_id = std::move(*named);
  } else {
    auto clients = call.engine.backend_host()->list_connected_clients();
    std::erase_if(clients, [](const ClientHandle& c) { return !c || !c->is_connected(); });
    if (clients.size() > 1)
      co_return std::unexpected(McpStructuredError::new_error(
          "AMBIGUOUS_HOST", "multiple hosts are connected; specify 'host_id' explicitly", false, false));
    if (clients.empty())
      co_return std::unexpected(McpStructuredError::new_error(
          "HOST_NOT_CONNECTED", "no remote host is currently connected; call wevi_list_devices and wevi_connect", false,
          false));
    host_id = clients.front()->identity.host_id;
  }
  if (auto open = call.engine.require_not_paused(host_id); !open) co_return std::unexpected(open.error());
  call.engine.unmark_host_bound(host_id);
  if (auto closed = call.engine.backend_host()->disconnect_device(host_id); !closed)
    co_return std::unexpected(McpStructuredError::from_backend_err(closed.error(), false));
  co_return McpToolSuccess{json{{"host_id", host_id}, {"ok", true}}, IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core
