#include "app/commands/host_view.hpp"

namespace wevi_zivara_app_lib::commands {

ConnectionTransportKind transport_kind_of(const wevi_zivara::client::ClientIdentity& identity) {
  if (!identity.via_relay) return ConnectionTransportKind::DirectP2p;
  return identity.relay_kind == 2 ? ConnectionTransportKind::SelfHostedRelay : ConnectionTransportKind::OfficialRelay;
}

ConnectedHostView connected_host_view(const wevi_zivara::client::WrpZivaraClient& client, std::string addr,
                                      bool connected) {
  ConnectedHostView v;
  v.host_id = client.identity.host_id;
  v.host_name = client.identity.host_name;
  v.host_platform = client.identity.host_platform;
  v.addr = std::move(addr);
  v.connected = connected;
  v.transport_kind = transport_kind_of(client.identity);
  v.rtt_ms = client.rtt_ms.load();
  v.targets = client.cached_targets();
  return v;
}

}  // namespace wevi_zivara_app_lib::commands
