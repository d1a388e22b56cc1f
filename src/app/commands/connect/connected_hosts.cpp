#include "app/commands/connect/connected_hosts.hpp"

#include <algorithm>

#include "app/commands/connection_commands.hpp"
#include "app/commands/host_view.hpp"
#include "proto/json/writer.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ClientPtr = ZivaraAppState::ClientPtr;

std::string host_payload(std::string_view host_id, const std::string* reason = nullptr) {
  std::string out;
  wevi_proto::json::Writer w(out);
  w.begin_object();
  w.key("host_id");
  w.string(host_id);
  if (reason) {
    w.key("reason");
    w.string(*reason);
  }
  w.end_object();
  return out;
}

void emit(const HostUiHooks& ui, std::string_view event, const std::string& payload) {
  if (ui.emit) ui.emit(event, payload);
}

struct Kicked {
  std::string host_id;
  std::string reason;
};

// Outside the registry's lock: the session's forwards and tasks end with it.
void let_go(const std::vector<ClientPtr>& clients) {
  for (const auto& c : clients)
    if (c) c->disconnect();
}

}  // namespace

void evict_kicked_zivara_hosts(ZivaraAppState& state, const HostUiHooks& ui) {
  std::vector<Kicked> kicked;
  std::vector<std::string> dropped;
  std::vector<ClientPtr> released;
  (void)state.clients->clients.with([&](ZivaraAppState::Clients::Map& m) {
    for (auto it = m.begin(); it != m.end();) {
      const ClientPtr& c = it->second;
      const std::string id = c ? c->identity.host_id : it->first;
      if (c && c->was_kicked()) {
        kicked.push_back({id, c->kicked_by_host_reason().value_or(std::string(kDefaultKickReason))});
      } else if (!c || !c->is_connected()) {
        dropped.push_back(id);
      } else {
        ++it;
        continue;
      }
      released.push_back(std::move(it->second));
      it = m.erase(it);
    }
  });
  let_go(released);
  for (const std::string& id : dropped) {
    state.clear_silent_upgrade_backoff(id);
    emit(ui, kHostDroppedEvent, host_payload(id));
  }
  for (const Kicked& k : kicked) {
    state.clear_silent_upgrade_backoff(k.host_id);
    state.remove_authorized_session_lease(k.host_id);
    unmark_mcp_host_bound(state, k.host_id);
    if (ui.close_windows_for_host) ui.close_windows_for_host(k.host_id);
    if (ui.show_main_window) ui.show_main_window(kDevicesSection);
    emit(ui, kHostKickedEvent, host_payload(k.host_id, &k.reason));
  }
}

std::vector<ConnectedHostView> list_connected_hosts(ZivaraAppState& state, const HostUiHooks& ui) {
  evict_kicked_zivara_hosts(state, ui);
  std::vector<ClientPtr> released;
  auto views = state.clients->clients.with([&](ZivaraAppState::Clients::Map& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->second && it->second->is_connected()) {
        ++it;
        continue;
      }
      released.push_back(std::move(it->second));
      it = m.erase(it);
    }
    (void)state.silent_upgrade_backoff.with(
        [&](auto& backoff) { std::erase_if(backoff, [&](const auto& kv) { return !m.contains(kv.first); }); });
    std::vector<ConnectedHostView> out;
    for (const auto& [key, c] : m) out.push_back(connected_host_view(*c, c->identity.endpoint_url, true));
    return out;
  });
  let_go(released);
  if (!views) return {};
  std::stable_sort(views->begin(), views->end(),
                   [](const ConnectedHostView& a, const ConnectedHostView& b) { return a.host_name < b.host_name; });
  return std::move(*views);
}

void disconnect_zivara_host(std::string_view host_id, ZivaraAppState& state, const HostUiHooks& ui) {
  state.clear_all_streams_for_host(host_id);
  state.clear_silent_upgrade_backoff(host_id);
  state.remove_authorized_session_lease(host_id);
  unmark_mcp_host_bound(state, host_id);
  ClientPtr client;
  (void)state.clients->clients.with([&](ZivaraAppState::Clients::Map& m) {
    if (auto it = m.find(host_id); it != m.end()) {
      client = std::move(it->second);
      m.erase(it);
    }
  });
  if (client) client->disconnect();
  if (ui.release_pointer_lock) ui.release_pointer_lock();
  if (ui.close_windows_for_host) ui.close_windows_for_host(host_id);
  emit(ui, kHostDisconnectedEvent, host_payload(host_id));
}

}  // namespace wevi_zivara_app_lib::commands
