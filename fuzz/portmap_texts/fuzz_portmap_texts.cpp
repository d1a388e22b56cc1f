// Everything a router or a LAN device sends the port mapper: NAT-PMP and PCP
// answers, SSDP answers, HTTP answers, device descriptions, SOAP bodies and
// URLs, plus the route table. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/fuzz_target.hpp"
#include "zivara/portmap/gateways.hpp"
#include "zivara/portmap/lan_http.hpp"
#include "zivara/portmap/nat_pmp.hpp"
#include "zivara/portmap/pcp.hpp"
#include "zivara/portmap/upnp_text.hpp"

namespace fuzz_portmap_texts {

using namespace wevi_zivara::portmap;

WEVI_FUZZ_TARGET(fuzz_portmap_texts)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  PcpNonce nonce{};
  switch (data[0] % 8) {
    case 0:
      (void)parse_nat_pmp_external_ip_response(bytes);
      (void)parse_nat_pmp_map_response(bytes, MapProtocol::Tcp, 7001);
      break;
    case 1:
      (void)parse_pcp_map_response(bytes, nonce, MapProtocol::Udp, 7001);
      break;
    case 2:
      (void)ssdp_location(text);
      break;
    case 3:
      (void)parse_http_answer(text);
      break;
    case 4:
      (void)parse_http_url_private_v4(text);
      break;
    case 5:
      (void)choose_control_point(text, "/dir/rootDesc.xml");
      break;
    case 6:
      (void)parse_soap_external_ip(text);
      (void)extract_xml_tag_value(text, "controlURL");
      break;
    default:
      (void)plan_gateways(text, {"192.168.1.5:0"});
      break;
  }
  return 0;
}

}  // namespace fuzz_portmap_texts
