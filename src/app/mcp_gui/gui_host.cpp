#include "app/mcp_gui/gui_host.hpp"

#include <set>

#include "app/mcp_cli/device_rows.hpp"
#include "app/mcp_cli/headless_host.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/json/writer.hpp"
#include "proto/target/summary.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace mc = wevi_zivara::mcp_core;
namespace backend = embedded_cli::backend;
using nlohmann::json;

namespace {

bool live(const mc::ClientHandle& c) { return c && c->is_connected(); }

json lease_row(const AuthorizedSessionLease& lease) {
  json targets = json::array();
  if (lease.mesh_node)
    for (const auto& t : lease.mesh_node->targets) {
      json value;
      wevi_proto::json_value(value, t);
      targets.push_back(std::move(value));
    }
  return json{{"addr", lease.direct_addr ? json(*lease.direct_addr) : json(nullptr)},
              {"connected", false},
              {"has_pinned_host_key", lease.host_identity_pubkey_hex.has_value()},
              {"has_saved_credential", lease.sealed_pin.has_value()},
              {"host_id", lease.host_id},
              {"host_name", lease.host_name},
              {"platform", lease.host_platform},
              {"source", "authorized_session_lease"},
              {"targets", std::move(targets)}};
}

}  // namespace

std::string panel_section(std::string_view panel) {
  if (panel == "terminal") return "terminal";
  if (panel == "permissions") return "settings";
  return "devices";
}

std::shared_ptr<GuiMcpBackendHost> GuiMcpBackendHost::application(std::shared_ptr<ZivaraAppState> state, TrustedUi ui) {
  return std::make_shared<GuiMcpBackendHost>(Private{}, std::move(state), std::move(ui));
}

std::shared_ptr<GuiMcpBackendHost> GuiMcpBackendHost::state_only(std::shared_ptr<ZivaraAppState> state) {
  return std::make_shared<GuiMcpBackendHost>(Private{}, std::move(state), std::nullopt);
}

GuiMcpBackendHost::GuiMcpBackendHost(Private, std::shared_ptr<ZivaraAppState> state, std::optional<TrustedUi> ui)
    : state_(std::move(state)), ui_(std::move(ui)) {}

asio::awaitable<std::optional<std::string>> GuiMcpBackendHost::refresh_known_devices() {
  if (backend::mesh_cache_is_fresh(state_->data_dir / backend::kMeshPeersCacheFileName)) co_return std::nullopt;
  auto work = refresh_from_sources();
  co_await refreshes_.run(std::move(work));
  co_return cloud_failure_.read([](const std::optional<std::string>& f) { return f; }).value_or(std::nullopt);
}

std::optional<wevi_zivara::cloud::StandbySelfHostedConfig> GuiMcpBackendHost::standby_config() const {
  auto held = state_->standby_config.read([](const auto& slot) { return slot; }).value_or(std::nullopt);
  if (held) return held;
  return wevi_zivara::cloud::load_standby_self_hosted(state_->data_dir);
}

asio::awaitable<void> GuiMcpBackendHost::refresh_from_sources() {
  backend::MeshSources sources;
  auto non_blank = [](const std::optional<std::string>& v) {
    return v && !wevi_proto::unicode::trim_white_space(*v).empty() ? v : std::nullopt;
  };
  (void)state_->account.read([&](const AccountSessionView& a) {
    sources.cloud_url = non_blank(a.cloud_url);
    sources.access_token = non_blank(a.access_token);
  });
  sources.standby = standby_config();
  auto refresh = backend::refresh_mesh_cache(state_->data_dir / backend::kMeshPeersCacheFileName, state_->device_id,
                                             std::move(sources));
  auto failure = co_await std::move(refresh);
  (void)cloud_failure_.with([&](std::optional<std::string>& f) { f = std::move(failure); });
}

std::vector<json> GuiMcpBackendHost::list_known_devices() {
  std::vector<json> rows;
  std::set<std::string, std::less<>> listed;
  (void)state_->clients->clients.read([&](const auto& registry) {
    for (const auto& [id, c] : registry)
      if (live(c)) {
        listed.insert(c->identity.host_id);
        rows.push_back(backend::connected_session_row(*c));
      }
  });
  const std::uint64_t now = state_->clock().unix_millis();
  (void)state_->session_leases.read([&](const auto& leases) {
    for (const auto& [id, lease] : leases)
      if (lease.expires_at_ms > now && listed.insert(lease.host_id).second) rows.push_back(lease_row(lease));
  });
  (void)state_->bookmarks.read([&](const auto& bookmarks) {
    for (const auto& b : bookmarks)
      if (listed.insert(b.host_id).second) rows.push_back(backend::bookmark_row(b));
  });
  for (auto& row :
       backend::read_mesh_cache_rows(state_->data_dir / backend::kMeshPeersCacheFileName, state_->device_id))
    if (listed.insert(row.at("host_id").get<std::string>()).second) rows.push_back(std::move(row));
  return rows;
}

mc::ClientHandle GuiMcpBackendHost::get_connected_client(const std::string& host_id) {
  auto found = state_->clients->find(host_id);
  if (!found || !live(*found)) return nullptr;
  return *found;
}

std::vector<mc::ClientHandle> GuiMcpBackendHost::list_connected_clients() {
  return state_->clients->clients
      .read([](const auto& registry) {
        std::vector<mc::ClientHandle> out;
        for (const auto& [id, c] : registry)
          if (live(c)) out.push_back(c);
        return out;
      })
      .value_or(std::vector<mc::ClientHandle>{});
}

std::expected<std::string, std::string> GuiMcpBackendHost::open_trusted_ui_panel(
    const std::string& panel, const std::optional<std::string>& host_id) {
  if (!ui_) return std::unexpected(std::string(kNoGuiOpenText));
  if (ui_->emit) {
    std::string payload;
    wevi_proto::json::Writer w(payload);
    w.begin_object();
    w.key("host_id");
    host_id ? w.string(*host_id) : w.null();
    w.key("panel");
    w.string(panel);
    w.end_object();
    ui_->emit("mcp-request-panel", payload);
  }
  if (ui_->show_main_window) ui_->show_main_window(panel_section(panel));
  return "Focused Wevi Zivara window on '" + panel + "' panel for human authorization";
}

std::expected<void, std::string> GuiMcpBackendHost::disconnect_device(const std::string& host_id) {
  state_->clear_silent_upgrade_backoff(host_id);
  (void)state_->clients->clients.with([&](auto& registry) {
    const auto it = registry.find(host_id);
    if (it == registry.end()) return;
    auto client = std::move(it->second);
    registry.erase(it);
    if (client) client->disconnect();
  });
  return {};
}

bool GuiMcpBackendHost::session_limit_reached(std::initializer_list<std::string_view> ids) {
  return state_->clients->clients
      .with([&](auto& registry) {
        std::erase_if(registry, [](const auto& entry) { return !live(entry.second); });
        if (registry.size() < kMaxGuiSessions) return false;
        for (const auto id : ids)
          if (registry.contains(id)) return false;
        return true;
      })
      .value_or(false);
}

GuiMcpBackendHost::ConnectResult GuiMcpBackendHost::register_client(mc::ClientHandle client) {
  const std::string host_id = client->identity.host_id;
  bool refused = false;
  mc::ClientHandle replaced;
  (void)state_->clients->clients.with([&](auto& registry) {
    std::erase_if(registry, [](const auto& entry) { return !live(entry.second); });
    if (registry.size() >= kMaxGuiSessions && !registry.contains(host_id)) {
      refused = true;
      return;
    }
    auto& slot = registry[host_id];
    replaced = std::exchange(slot, client);
    if (replaced && replaced != client) replaced->disconnect();
  });
  if (refused) {
    client->disconnect();
    return std::unexpected(
        mc::McpStructuredError::new_error("SESSION_LIMIT", std::string(kGuiSessionLimitText), false, false));
  }
  return client;
}

}  // namespace wevi_zivara_app_lib::mcp
