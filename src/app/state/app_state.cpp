#include "app/state/app_state.hpp"

#include <fmt/format.h>

#include <system_error>

#include "app/mcp/http_endpoint.hpp"
#include "app/state/files.hpp"
#include "app/state/ui_preferences.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/cloud_util/hex.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/cloud/client/relay_preference.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace wevi_zivara_app_lib {
namespace {

namespace cloud = wevi_zivara::cloud;
namespace pc = wevi_proto::cloud;

constexpr std::string_view kDeviceIdFileName = "device-id.txt";

std::string load_or_create_device_id(const std::filesystem::path& data_dir) {
  if (const auto text = read_text_file(data_dir / kDeviceIdFileName)) {
    const std::string_view id = wevi_proto::unicode::trim_white_space(*text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = new_device_id();
  write_state_file(data_dir / kDeviceIdFileName, id);
  return id;
}

// The host key's public half; an in-memory key for this run when the file's
// key cannot be loaded. The private half is not kept.
std::string host_public_key_hex(const std::filesystem::path& data_dir) {
  if (auto keys = wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(data_dir)) return keys->public_key_hex();
  if (auto keys = wevi_zivara::e2ee::Ed25519Keypair::generate()) return keys->public_key_hex();
  return {};
}

// A stored lease counts only within its window and signed by the trusted
// cloud authority.
bool lease_is_current(const pc::DeviceMeshLease& lease, std::uint64_t now_ms) {
  const auto authority = cloud::trusted_cloud_authority_pubkey();
  if (!authority) return false;
  return lease.verify_with_authority_pubkey(*authority, now_ms).has_value();
}

}  // namespace

std::string new_device_id() { return "wcremote-" + wevi_zivara::vault::random_uuid_hex().substr(0, 12); }

struct ZivaraAppState::Built {
  std::filesystem::path data_dir;
  std::string device_id;
  std::string host_pubkey_hex;
};

ZivaraAppState::ZivaraAppState(Built b, const wevi_zivara::rt::Clock* clock)
    : data_dir(std::move(b.data_dir)),
      device_id(std::move(b.device_id)),
      host_pubkey_hex(std::move(b.host_pubkey_hex)),
      frame_ws_tickets(std::make_shared<wevi_zivara::frame_ws::FrameWsTicketStore>(*clock)),
      clock_(clock) {}

std::shared_ptr<ZivaraAppState> ZivaraAppState::with_data_dir_opts(const std::filesystem::path& data_dir,
                                                                   bool start_cloud_agent, AppStateOptions options) {
  (void)wevi_zivara::vault::create_private_dirs(data_dir);

  const auto policy = wevi_zivara::vault::load_mcp_local_policy(data_dir);
  mcp::mcp_gateway_enabled().exchange(policy.gateway_enabled);
  mcp::mcp_gateway_policy_loaded().exchange(true);

  (void)wevi_zivara::net_profile::init_network_profile_cache(data_dir);
  (void)wevi_zivara::e2ee::init_global_controller_identity(data_dir);
  wevi_zivara::e2ee::init_global_pinned_hosts(data_dir);

  Built built{data_dir, load_or_create_device_id(data_dir), host_public_key_hex(data_dir)};
  std::shared_ptr<ZivaraAppState> state(new ZivaraAppState(std::move(built), options.clock));
  const auto& self = *state;

  (void)state->bookmarks.with([&](auto& list) { list = wevi_zivara::vault::load_saved_host_bookmarks(data_dir); });

  cloud::init_cloud_authority_cache_dir(data_dir);
  AccountSessionView account = load_account_file(data_dir).value_or(AccountSessionView{});
  cloud::set_active_cloud_lease(account.lease);

  const std::string device_name = resolve_local_device_name(data_dir, options.device_names);
  std::optional<std::string> bound_user;
  if (account.lease) bound_user = account.lease->user_id;
  options.host_options.clock = options.clock;
  state->agent_host = agent_host::LocalAgentHostBackend::create(self.device_id, device_name, "linux",
                                                                data_dir / "staging", bound_user, options.host_options);

  const UiPreferencesView prefs = load_ui_preferences(data_dir);
  cloud::prefer_official_relay_only().exchange(prefs.prefer_official_relay_only);

  auto standby = cloud::load_standby_self_hosted(data_dir);
  state->agent_host->self_hosted_security_enforced.store(standby.has_value() ||
                                                         !cloud::load_self_hosted_relays(data_dir).empty());
  (void)state->standby_config.with([&](auto& slot) { slot = standby; });

  // A temporary sign-in never survives a restart.
  if (account.trust_mode == "temporary") {
    cloud::clear_cloud_session(data_dir);
    account = AccountSessionView{};
    save_account(data_dir, account);
  }

  if (auto session = cloud::load_cloud_session(data_dir)) {
    std::optional<std::string> refresh;
    if (!session->refresh_token.value.empty()) refresh = std::string(session->refresh_token.value);
    const auto& lease = session->lease;
    if (lease_is_current(lease, state->now_ms())) {
      account.signed_in = true;
      account.email = lease.email;
      account.cloud_url = session->cloud_base_url;
      account.device_id = self.device_id;
      account.access_token = std::string(session->access_token.value);
      account.refresh_token = std::move(refresh);
      account.lease = lease;
      state->agent_host->set_bound_user_id(lease.user_id);
      pc::MeshDeviceRegistration reg;
      reg.device_id = self.device_id;
      reg.display_name = resolve_local_device_name(data_dir, options.device_names);
      reg.os_platform = "linux";
      reg.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
      reg.apk_flavor = wevi_proto::AndroidApkFlavor::Full;
      reg.public_key_hex = self.host_pubkey_hex;
      reg.requires_pin = state->agent_host->requires_pin();
      if (start_cloud_agent) {
        auto handle = cloud::spawn_cloud_mesh_agent(session->cloud_base_url, std::string(session->access_token.value),
                                                    std::move(reg), state->agent_host);
        (void)state->cloud_mesh.with([&](auto& slot) { slot.emplace(std::move(handle)); });
      }
    } else if (refresh) {
      account.signed_in = false;
      account.email = lease.email;
      account.cloud_url = session->cloud_base_url;
      account.device_id = self.device_id;
      account.refresh_token = std::move(refresh);
    }
  }
  // A device that only uses a private cloud is bound to that cloud's scope.
  if (!account.lease && standby && standby->access_token) {
    const std::string_view key = wevi_proto::unicode::trim_white_space(*standby->access_token);
    if (!key.empty()) state->agent_host->set_bound_user_id(pc::private_node_scope_id(key));
  }
  (void)state->account.with([&](AccountSessionView& a) { a = std::move(account); });
  return state;
}

std::shared_ptr<ConnectLock> ZivaraAppState::connect_lock_for(std::string_view host_id) {
  auto lock = connect_locks.with([&](auto& m) {
    auto it = m.find(host_id);
    if (it == m.end()) it = m.emplace(std::string(host_id), std::make_shared<ConnectLock>()).first;
    return it->second;
  });
  return lock ? *lock : std::make_shared<ConnectLock>();
}

void ZivaraAppState::clear_silent_upgrade_backoff(std::string_view host_id) {
  const std::string_view id = wevi_proto::unicode::trim_white_space(host_id);
  if (id.empty()) return;
  (void)silent_upgrade_backoff.with([&](auto& m) {
    if (auto it = m.find(id); it != m.end()) m.erase(it);
  });
}

std::expected<ZivaraAppState::ClientPtr, std::string> get_client(const ZivaraAppState& state,
                                                                 std::string_view host_id) {
  enum class Found { none, live, ended };
  ZivaraAppState::ClientPtr client;
  auto found = state.clients->clients.with([&](ZivaraAppState::Clients::Map& m) {
    auto it = m.find(host_id);
    if (it == m.end()) return Found::none;
    client = it->second;
    // A kicked session has ended even while its connection is still closing.
    if (client && client->is_connected() && !client->was_kicked()) return Found::live;
    // A kicked session stays for the sweep, which closes its windows and says why.
    if (!client || !client->was_kicked()) m.erase(it);
    return Found::ended;
  });
  if (!found) return std::unexpected(std::string("clients lock poisoned"));
  switch (*found) {
    case Found::none:
      return std::unexpected(fmt::format("host '{}' is not connected", host_id));
    case Found::live:
      return client;
    case Found::ended:
      break;
  }
  // Out of the registry: its tasks and local listeners end with it.
  if (client) {
    client->close_local_port_forward(std::nullopt);
    client->end_session(false);
  }
  return std::unexpected(fmt::format("host '{}' disconnected", host_id));
}

}  // namespace wevi_zivara_app_lib
