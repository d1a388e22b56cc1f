// The device and session tools.
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/backend_host.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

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
  co_await host.refresh_known_devices();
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
  co_return McpToolSuccess{json{{"devices", std::move(devices)}, {"ok", true}}, IdemDeliveryState::Acked};
}

}  // namespace wevi_zivara::mcp_core
