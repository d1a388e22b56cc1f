#include "app/commands/connection_commands.hpp"

#include <algorithm>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/trust_stores/security_audit.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

ConnectionTransportKind transport_of(const wevi_zivara::client::ClientIdentity& id) {
  if (!id.via_relay) return ConnectionTransportKind::DirectP2p;
  return id.relay_kind == 2 ? ConnectionTransportKind::SelfHostedRelay : ConnectionTransportKind::OfficialRelay;
}

}  // namespace

std::vector<ConnectedHostView> list_connected_hosts(ZivaraAppState& state) {
  std::vector<ZivaraAppState::ClientPtr> dropped;
  std::vector<std::string> registered;
  auto live = state.clients->clients.with([&](ZivaraAppState::Clients::Map& m) {
    std::vector<std::pair<std::string, ZivaraAppState::ClientPtr>> out;
    for (auto it = m.begin(); it != m.end();) {
      if (!it->second || it->second->was_kicked() || !it->second->is_connected()) {
        dropped.push_back(std::move(it->second));
        it = m.erase(it);
        continue;
      }
      registered.push_back(it->first);
      out.emplace_back(it->first, it->second);
      ++it;
    }
    return out;
  });
  for (auto& c : dropped)
    if (c) c->disconnect();
  if (!live) return {};
  (void)state.silent_upgrade_backoff.with([&](auto& m) {
    std::erase_if(m, [&](const auto& kv) {
      return std::find(registered.begin(), registered.end(), kv.first) == registered.end();
    });
  });
  std::vector<ConnectedHostView> views;
  for (const auto& [key, c] : *live) {
    ConnectedHostView v;
    v.host_id = c->identity.host_id;
    v.host_name = c->identity.host_name;
    v.host_platform = c->identity.host_platform;
    v.addr = c->identity.endpoint_url;
    v.connected = true;
    v.transport_kind = transport_of(c->identity);
    v.rtt_ms = c->rtt_ms.load();
    v.targets = c->cached_targets();
    views.push_back(std::move(v));
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const ConnectedHostView& a, const ConnectedHostView& b) { return a.host_name < b.host_name; });
  return views;
}

std::expected<void, std::string> reset_host_trust(std::string_view host_id, ZivaraAppState& state) {
  const std::string id(wevi_proto::unicode::trim_white_space(host_id));
  if (id.empty()) return std::unexpected(std::string("host_id is required"));
  const auto pinned = wevi_zivara::e2ee::get_global_pinned_host_key(id);
  wevi_zivara::e2ee::remove_global_pinned_host_key(id);
  state.remove_authorized_session_lease(id);
  if (auto engine = state.mcp_engine.with([](auto& e) { return e; }); engine && *engine)
    (*engine)->unmark_host_bound(id);
  const std::string fp = pinned ? wevi_zivara::e2ee::ed25519_pubkey_fingerprint(*pinned) : std::string("-");
  wevi_zivara::e2ee::append_security_audit_record(state.agent_host->state_dir(), "host_trust_reset", "local_ui",
                                                  "user re-trust requested; cleared pinned fp=" + fp, state.clock());
  return {};
}

std::vector<wevi_proto::cloud::SelfHostedRelayNode> list_self_hosted_relays(const ZivaraAppState& state) {
  return wevi_zivara::cloud::load_self_hosted_relays(state.data_dir);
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
