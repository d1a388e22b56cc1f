#include "zivara/portmap/refresh.hpp"

#include "zivara/portmap/gateways.hpp"
#include "zivara/portmap/nat_pmp.hpp"
#include "zivara/portmap/pcp.hpp"
#include "zivara/portmap/switch.hpp"
#include "zivara/portmap/udp_socket.hpp"
#include "zivara/ws/addr/interfaces.hpp"

namespace wevi_zivara::portmap {

PortMapEnv PortMapEnv::system() {
  PortMapEnv env;
  env.enabled = portmap_enabled;
  env.local_ips = [](std::uint16_t port) { return ws::interface_queries().local_lan_ips(port); };
  env.upnp = [](const Ipv4& local, std::uint16_t port) { return try_upnp_igd(local, port); };
  return env;
}

std::optional<MethodMapping> map_through_router(const Ipv4& local, const std::vector<Ipv4>& candidates,
                                                std::uint16_t port, const PortMapEnv& env) {
  for (std::size_t i = 0; i < candidates.size() && i < kGatewaysTried; ++i) {
    auto socket = UdpSocket::bind(local);
    if (!socket) continue;
    socket->set_send_timeout(env.router_timeout);
    socket->set_receive_timeout(env.router_timeout);
    Endpoint4 gateway{candidates[i], env.pmp_server_port};
    if (auto m = try_nat_pmp(*socket, gateway, port)) return MethodMapping{kMethodNatPmp, *m};
    if (auto m = try_pcp(*socket, gateway, local, port)) return MethodMapping{kMethodPcp, *m};
  }
  if (env.upnp) {
    if (auto m = env.upnp(local, port)) return MethodMapping{kMethodUpnpIgd, *m};
  }
  return std::nullopt;
}

std::optional<PortMapSnapshot> refresh_router_port_mapping_blocking(std::uint16_t port, const PortMapEnv& env) {
  if (port == 0 || !env.enabled || !env.enabled()) {
    if (auto* s = env.state ? env.state : existing_portmap_state()) s->reset();
    return std::nullopt;
  }
  auto plan =
      plan_gateways(read_route_table(env.route_table), env.local_ips ? env.local_ips(0) : std::vector<std::string>{});
  if (!plan.local) return std::nullopt;
  auto found = map_through_router(*plan.local, plan.candidates, port, env);
  if (!found) return std::nullopt;

  PortMapSnapshot snap;
  snap.updated_at = env.clock->now();
  snap.method = found->method;
  snap.tcp_external_port = found->mapping.tcp_external_port;
  snap.udp_external_port = found->mapping.udp_external_port;
  snap.external_ipv4 = found->mapping.external_ipv4;
  (void)(env.state ? *env.state : portmap_state()).store(snap);
  return snap;
}

std::optional<PortMapSnapshot> refresh_router_port_mapping_blocking(std::uint16_t port) {
  static const PortMapEnv env = PortMapEnv::system();
  return refresh_router_port_mapping_blocking(port, env);
}

}  // namespace wevi_zivara::portmap
