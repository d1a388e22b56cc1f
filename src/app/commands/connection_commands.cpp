#include "app/commands/connection_commands.hpp"

#include <algorithm>
#include <cctype>

#include "proto/cloud/private_node.hpp"
#include "proto/json/record.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/trust_stores/security_audit.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::commands {

void unmark_mcp_host_bound(ZivaraAppState& state, std::string_view host_id) {
  (void)state.mcp_engine.with([&](auto& engine) {
    if (engine) engine->unmark_host_bound(std::string(host_id));
  });
}

std::expected<void, std::string> reset_host_trust(std::string_view host_id, ZivaraAppState& state) {
  const std::string id(wevi_proto::unicode::trim_white_space(host_id));
  if (id.empty()) return std::unexpected(std::string("host_id is required"));
  const auto pinned = wevi_zivara::e2ee::get_global_pinned_host_key(id);
  wevi_zivara::e2ee::remove_global_pinned_host_key(id);
  state.remove_authorized_session_lease(id);
  unmark_mcp_host_bound(state, id);
  const std::string fp = pinned ? wevi_zivara::e2ee::ed25519_pubkey_fingerprint(*pinned) : std::string("-");
  wevi_zivara::e2ee::append_security_audit_record(state.agent_host->state_dir(), "host_trust_reset", id,
                                                  "user re-trust requested; cleared pinned fp=" + fp, state.clock());
  return {};
}

std::vector<wevi_proto::cloud::SelfHostedRelayNode> list_self_hosted_relays(const ZivaraAppState& state) {
  return wevi_zivara::cloud::load_self_hosted_relays(state.data_dir);
}

namespace {
constexpr std::string_view kBadServerKey = "server_pubkey_hex must be 64 hex chars (Ed25519 public key)";

bool hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}
}  // namespace

std::expected<std::vector<wevi_proto::cloud::SelfHostedRelayNode>, std::string> add_self_hosted_relay(
    std::string_view name, std::string_view ws_url, std::optional<std::string_view> access_token,
    std::optional<std::string_view> server_pubkey_hex, ZivaraAppState& state) {
  auto url = wevi_proto::cloud::normalize_private_node_ws_url(ws_url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto key = wevi_proto::cloud::validate_self_hosted_access_key(access_token);
  if (!key) return std::unexpected(std::move(key.error()));
  std::optional<std::string> server_key;
  if (server_pubkey_hex) {
    std::string k(wevi_proto::unicode::trim_white_space(*server_pubkey_hex));
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (!k.empty()) {
      if (!hex64(k)) return std::unexpected(std::string(kBadServerKey));
      server_key = std::move(k);
    }
  }
  const std::string_view trimmed_name = wevi_proto::unicode::trim_white_space(name);
  auto relays = wevi_zivara::cloud::load_self_hosted_relays(state.data_dir);
  relays.push_back({"sh-" + wevi_zivara::vault::random_uuid_hex(),
                    trimmed_name.empty() ? *url : std::string(trimmed_name), *url,
                    wevi_proto::cloud::SecretText(std::move(*key)), std::move(server_key)});
  if (auto saved = wevi_zivara::cloud::save_self_hosted_relays(state.data_dir, relays); !saved)
    return std::unexpected(std::move(saved.error()));
  state.agent_host->self_hosted_security_enforced.store(true);
  return relays;
}

std::expected<std::vector<wevi_proto::cloud::SelfHostedRelayNode>, std::string> remove_self_hosted_relay(
    std::string_view id, ZivaraAppState& state) {
  auto relays = wevi_zivara::cloud::load_self_hosted_relays(state.data_dir);
  std::erase_if(relays, [&](const auto& r) { return r.id == id; });
  if (auto saved = wevi_zivara::cloud::save_self_hosted_relays(state.data_dir, relays); !saved)
    return std::unexpected(std::move(saved.error()));
  const bool private_cloud = state.standby_config.read([](const auto& c) { return c.has_value(); }).value_or(false);
  state.agent_host->self_hosted_security_enforced.store(private_cloud || !relays.empty());
  return relays;
}

WEVI_JSON_RECORD_IMPL(BuildFlavorInfo, "BuildFlavorInfo", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("app_version", &BuildFlavorInfo::app_version),
                      wevi_proto::json::required("flavor", &BuildFlavorInfo::flavor),
                      wevi_proto::json::required("application_id", &BuildFlavorInfo::application_id),
                      wevi_proto::json::required("supports_controller_ui", &BuildFlavorInfo::supports_controller_ui),
                      wevi_proto::json::required("supports_agent_target", &BuildFlavorInfo::supports_agent_target),
                      wevi_proto::json::required("os_platform", &BuildFlavorInfo::os_platform),
                      wevi_proto::json::required("is_community_build", &BuildFlavorInfo::is_community_build))

BuildFlavorInfo get_build_flavor_info() {
  BuildFlavorInfo info;
  info.app_version = wevi_proto::policy::app_display_version();
  info.application_id = std::string(kApplicationId);
  return info;
}

AccountSessionView get_account_session(ZivaraAppState& state) {
  AccountSessionView view =
      state.account.read([](const AccountSessionView& a) { return a; }).value_or(AccountSessionView{});
  view.cloud_online = false;
  view.cloud_error.reset();
  (void)state.cloud_mesh.with([&](const auto& mesh) {
    if (!mesh) return;
    view.cloud_online = mesh->online && mesh->online->load();
    view.cloud_error = mesh->last_error();
  });
  return view;
}

}  // namespace wevi_zivara_app_lib::commands
