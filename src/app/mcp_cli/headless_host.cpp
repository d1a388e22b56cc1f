// The headless host: construction, the session table and the device list.
#include "app/mcp_cli/headless_host.hpp"
#include "app/mcp_cli/cloud_credentials.hpp"
#include "app/mcp_cli/device_rows.hpp"

#include <cstdlib>
#include <set>

#include "proto/target/summary.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace vault = wevi_zivara::vault;
namespace uni = wevi_proto::unicode;
using nlohmann::json;

namespace {

bool live_client(const mc::ClientHandle& c) { return c && c->is_connected(); }

void wipe_pins(std::vector<vault::SavedHostBookmark>& bookmarks) {
  for (auto& b : bookmarks)
    if (b.security_pin) vault::secure_zero(*b.security_pin);
}

}  // namespace

std::string load_or_create_cli_device_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kDeviceIdFileName;
  if (const auto text = vault::read_whole_text(path); text && uni::is_valid_utf8(*text)) {
    const auto id = uni::trim_white_space(*text);
    if (!id.empty()) return std::string(id);
  }
  const std::string id = "wcremote-" + vault::random_uuid_hex().substr(0, 12);
  (void)vault::atomic_write_bytes(path, vault::as_bytes(id));
  return id;
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string headless_device_name(const std::filesystem::path& data_dir, const EnvLookup& env) {
  auto named = [](std::string_view text) -> std::optional<std::string> {
    const auto t = uni::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t) + " (CLI)";
  };
  if (const auto stored = vault::read_whole_text(data_dir / kDeviceNameFileName); stored && uni::is_valid_utf8(*stored))
    if (auto name = named(*stored)) return *name;
  auto chosen = env("COMPUTERNAME");
  if (chosen && !uni::is_valid_utf8(*chosen)) chosen.reset();
  if (!chosen) chosen = env("HOSTNAME");
  if (chosen && uni::is_valid_utf8(*chosen))
    if (auto name = named(*chosen)) return *name;
  return "Wevi CLI (linux)";
}

std::shared_ptr<HeadlessCliMcpHost> HeadlessCliMcpHost::create(std::filesystem::path data_dir, PinSource pin_source) {
  (void)vault::create_private_dirs(data_dir);
  (void)wevi_zivara::net_profile::init_network_profile_cache(data_dir);
  (void)wevi_zivara::e2ee::init_global_controller_identity(data_dir);
  wevi_zivara::e2ee::init_global_pinned_hosts(data_dir);
  // A signed-in command line punches through its cloud: the STUN servers are the ones that cloud hands out.
  if (const auto creds = load_headless_cloud_credentials(data_dir); creds.cloud_url && creds.access_token)
    wevi_zivara::net_profile::start_network_profile_refresh(*creds.cloud_url);
  std::string id = load_or_create_cli_device_id(data_dir);
  return std::make_shared<HeadlessCliMcpHost>(Private{}, std::move(data_dir), std::move(id), std::move(pin_source));
}

HeadlessCliMcpHost::HeadlessCliMcpHost(Private, std::filesystem::path data_dir, std::string device_id,
                                       PinSource pin_source)
    : data_dir_(std::move(data_dir)),
      device_id_(std::move(device_id)),
      pin_source_(std::move(pin_source)),
      mesh_cache_("CLI mesh cache rows", MeshCacheRows{mc::FileChangeWatch(data_dir_ / kMeshPeersCacheFileName), {}}) {}

HeadlessCliMcpHost::ConnectResult HeadlessCliMcpHost::insert_client_bounded(mc::ClientHandle client) {
  mc::ClientHandle replaced;
  const std::string key = client->identity.host_id;
  auto stored = clients_.with([&](SessionTable& table) {
    std::erase_if(table, [](const auto& entry) { return !live_client(entry.second); });
    if (table.size() >= kMaxCliSessions && !table.contains(key)) return false;
    auto& slot = table[key];
    replaced = std::exchange(slot, client);
    return true;
  });
  if (!stored || !*stored) {
    client->disconnect();
    if (!stored)
      return std::unexpected(mc::McpStructuredError::new_error("INTERNAL_ERROR", stored.error(), false, false));
    return std::unexpected(
        mc::McpStructuredError::new_error("SESSION_LIMIT", std::string(kSessionLimitText), false, false));
  }
  if (replaced && replaced != client) replaced->disconnect();
  return client;
}

bool HeadlessCliMcpHost::session_limit_reached_for(const std::string& input) {
  return clients_
      .with([&](SessionTable& table) {
        std::erase_if(table, [](const auto& entry) { return !live_client(entry.second); });
        return table.size() >= kMaxCliSessions && !table.contains(input);
      })
      .value_or(false);
}

asio::awaitable<std::optional<std::string>> HeadlessCliMcpHost::refresh_known_devices() {
  if (mesh_cache_is_fresh(data_dir_ / kMeshPeersCacheFileName)) co_return std::nullopt;
  auto work = refresh_from_sources();
  co_await refreshes_.run(std::move(work));
  co_return cloud_failure_.read([](const std::optional<std::string>& f) { return f; }).value_or(std::nullopt);
}

asio::awaitable<void> HeadlessCliMcpHost::refresh_from_sources() {
  auto creds = load_headless_cloud_credentials(data_dir_);
  MeshSources sources{creds.cloud_url, creds.access_token, wevi_zivara::cloud::load_standby_self_hosted(data_dir_)};
  auto refresh = refresh_mesh_cache(data_dir_ / kMeshPeersCacheFileName, device_id_, std::move(sources));
  auto failure = co_await std::move(refresh);
  // A session whose lease failed its check is why the cloud was not asked.
  if (!failure && creds.refused) failure = std::move(creds.refused);
  (void)cloud_failure_.with([&](std::optional<std::string>& f) { f = std::move(failure); });
}

std::vector<json> HeadlessCliMcpHost::list_known_devices() {
  std::vector<json> rows;
  std::set<std::string> listed;
  (void)clients_.read([&](const SessionTable& table) {
    for (const auto& [id, c] : table)
      if (live_client(c) && listed.insert(c->identity.host_id).second) rows.push_back(connected_session_row(*c));
  });
  // The bookmarks are loaded whole every time (their PINs are opened, so they are not
  // kept); a missing file has none to load.
  if (!mc::file_is_missing(data_dir_ / vault::kSavedHostsFileName)) {
    auto bookmarks = vault::load_saved_host_bookmarks(data_dir_);
    for (const auto& b : bookmarks)
      if (listed.insert(b.host_id).second) rows.push_back(bookmark_row(b));
    wipe_pins(bookmarks);
  }
  for (auto& row : mesh_cache_rows())
    if (listed.insert(row.at("host_id").get<std::string>()).second) rows.push_back(std::move(row));
  return rows;
}

std::vector<json> HeadlessCliMcpHost::mesh_cache_rows() {
  auto cached = mesh_cache_.with([&](MeshCacheRows& cache) {
    if (cache.watch.changed()) cache.rows = read_mesh_cache_rows(cache.watch.path(), device_id_);
    return cache.rows;
  });
  if (cached) return std::move(*cached);
  return read_mesh_cache_rows(data_dir_ / kMeshPeersCacheFileName, device_id_);
}

mc::ClientHandle HeadlessCliMcpHost::get_connected_client(const std::string& host_id) {
  auto found = clients_.read([&](const SessionTable& table) -> mc::ClientHandle {
    const auto it = table.find(host_id);
    return it == table.end() ? nullptr : it->second;
  });
  if (!found || !live_client(*found)) return nullptr;
  return *found;
}

std::vector<mc::ClientHandle> HeadlessCliMcpHost::list_connected_clients() {
  return clients_
      .read([](const SessionTable& table) {
        std::vector<mc::ClientHandle> out;
        for (const auto& [id, c] : table)
          if (live_client(c)) out.push_back(c);
        return out;
      })
      .value_or(std::vector<mc::ClientHandle>{});
}

std::expected<std::string, std::string> HeadlessCliMcpHost::open_trusted_ui_panel(const std::string&,
                                                                                  const std::optional<std::string>&) {
  return std::unexpected(std::string(kNoGuiText));
}

std::expected<void, std::string> HeadlessCliMcpHost::disconnect_device(const std::string& host_id) {
  auto removed = clients_.with([&](SessionTable& table) -> mc::ClientHandle {
    auto node = table.extract(host_id);
    return node ? std::move(node.mapped()) : nullptr;
  });
  if (removed && *removed) (*removed)->disconnect();
  return {};
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
