#pragma once
// The text side of the UPnP IGD client: SSDP searches and answers, plain-http
// URLs limited to private addresses, the tolerant XML value extractor, the
// choice of the WAN connection service and the SOAP requests.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zivara/portmap/addr.hpp"
#include "zivara/portmap/mapping.hpp"

namespace wevi_zivara::portmap {

// Search targets, in sending order.
inline constexpr std::array<std::string_view, 3> kSsdpSearchTargets = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
};
// Service types looked for in a description, in order of preference.
inline constexpr std::array<std::string_view, 3> kWanServiceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
inline constexpr std::string_view kMappingDescription = "Wevi Zivara P2P";

// The M-SEARCH datagram for one search target.
std::string ssdp_search(std::string_view target);

// The description address of an SSDP answer: the rest, trimmed, of the first
// line whose part before its first ':' is "location" in any letter case.
// Invalid UTF-8 is replaced first; "\r" before "\n" is dropped.
std::optional<std::string> ssdp_location(std::string_view datagram);

struct HttpUrl {
  std::string authority;  // between "http://" and the first '/', as written
  Endpoint4 address;
  std::string path;  // from that '/' on, or "/"
  bool operator==(const HttpUrl&) const = default;
};

// Only "http://" (lower case) with a dotted-quad private IPv4 host (at most
// 15 characters, no leading zeros), an optional port 1-65535 (one leading
// '+' allowed, 80 without one). Host names are never accepted.
std::optional<HttpUrl> parse_http_url_private_v4(std::string_view url);

// The trimmed text between "<name>" and the next "</name>"; failing that,
// the form with a namespace prefix ("<u:name>...</u:name>"). A slice of
// `xml`. No XML parsing: attributes, CDATA and entities are not handled.
std::optional<std::string_view> extract_xml_tag_value(std::string_view xml, std::string_view name);

struct ControlPoint {
  std::string_view service_type;  // one of kWanServiceTypes
  std::string path;               // sent to the description's address and host
  bool operator==(const ControlPoint&) const = default;
};

// The most preferred service type of the description that yields a control
// path; relative control URLs are joined to the description path's directory,
// absolute http ones must be private and give only their path.
std::optional<ControlPoint> choose_control_point(std::string_view description, std::string_view description_path);

inline constexpr std::string_view kSoapContentType = "text/xml; charset=\"utf-8\"";
// "\"<service type>#<action>\"".
std::string soap_action(std::string_view service_type, std::string_view action);
std::string soap_get_external_ip_envelope(std::string_view service_type);
std::string soap_add_port_mapping_envelope(std::string_view service_type, std::uint16_t port, MapProtocol proto,
                                           const Ipv4& internal_client);

// A dotted IPv4 address as GetExternalIPAddress returns it, when routable.
std::optional<Ipv4> parse_soap_external_ip(std::string_view body);

}  // namespace wevi_zivara::portmap
