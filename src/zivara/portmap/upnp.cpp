#include "zivara/portmap/upnp.hpp"

#include "zivara/portmap/lan_http.hpp"
#include "zivara/portmap/upnp_text.hpp"

namespace wevi_zivara::portmap {

std::optional<std::string> await_ssdp_location(UdpSocket& socket, const rt::Clock& clock,
                                               std::chrono::milliseconds window) {
  auto start = clock.now();
  while (clock.now() - start < window) {
    auto d = socket.receive(kSsdpReceiveBuffer);
    if (!d) return std::nullopt;
    if (!d->from || !is_private_lan_v4(d->from->ip)) continue;
    std::string_view text(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
    if (auto location = ssdp_location(text)) return location;
  }
  return std::nullopt;
}

std::optional<RouterMapping> try_upnp_igd(const Ipv4& local, std::uint16_t port, const UpnpConfig& config) {
  const rt::Clock& clock = *config.clock;
  auto socket = UdpSocket::bind(local);
  if (!socket) return std::nullopt;
  socket->set_receive_timeout(config.ssdp_receive_timeout);
  for (auto target : kSsdpSearchTargets) {
    auto m = ssdp_search(target);
    socket->send_to(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()), config.ssdp_destination);
  }
  auto location = await_ssdp_location(*socket, clock, config.ssdp_window);
  if (!location) return std::nullopt;
  auto desc_url = parse_http_url_private_v4(*location);
  if (!desc_url) return std::nullopt;

  auto desc =
      tiny_lan_http_request(desc_url->address, desc_url->authority, "GET", desc_url->path, {}, "", clock, config.http);
  if (!desc || desc->status != 200) return std::nullopt;
  auto control = choose_control_point(desc->body, desc_url->path);
  if (!control) return std::nullopt;

  auto soap = [&](std::string_view action, const std::string& envelope) {
    HttpHeaders headers{{"Content-Type", std::string(kSoapContentType)},
                        {"SOAPAction", soap_action(control->service_type, action)}};
    return tiny_lan_http_request(desc_url->address, desc_url->authority, "POST", control->path, headers, envelope,
                                 clock, config.http);
  };
  auto ext = soap("GetExternalIPAddress", soap_get_external_ip_envelope(control->service_type));
  if (!ext || ext->status != 200) return std::nullopt;
  auto external = parse_soap_external_ip(ext->body);
  if (!external) return std::nullopt;

  auto add = [&](MapProtocol proto) -> std::optional<std::uint16_t> {
    auto r = soap("AddPortMapping", soap_add_port_mapping_envelope(control->service_type, port, proto, local));
    if (!r || r->status < 200 || r->status > 299) return std::nullopt;
    return port;
  };
  RouterMapping m{*external, add(MapProtocol::Udp), add(MapProtocol::Tcp)};
  if (!m.udp_external_port && !m.tcp_external_port) return std::nullopt;
  return m;
}

}  // namespace wevi_zivara::portmap
