#include "zivara/portmap/upnp_text.hpp"

#include <charconv>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"
#include "zivara/ws/addr/interfaces.hpp"

namespace wevi_zivara::portmap {

using wevi_proto::unicode::trim_white_space;

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decimal digits only, at most `max`, one optional leading '+' when allowed.
template <class T>
std::optional<T> parse_decimal(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Four decimal numbers 0-255 joined by dots, without leading zeros.
std::optional<Ipv4> parse_dotted_quad(std::string_view s) {
  Ipv4 ip{};
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    auto part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    auto v = parse_decimal<unsigned>(part, false);
    if (!v || *v > 255) return std::nullopt;
    ip[i] = static_cast<std::uint8_t>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return ip;
}

}  // namespace

std::string ssdp_search(std::string_view target) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: {}\r\n\r\n", target);
}

std::optional<std::string> ssdp_location(std::string_view datagram) {
  auto text = wevi_proto::unicode::from_utf8_lossy(datagram);
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals_ascii(trim_white_space(line.substr(0, colon)), "location"))
      return std::string(trim_white_space(line.substr(colon + 1)));
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

std::optional<HttpUrl> parse_http_url_private_v4(std::string_view url) {
  url = trim_white_space(url);
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  auto slash = url.find('/');
  auto authority = url.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));

  auto colon = authority.find(':');
  auto host = authority.substr(0, colon);
  std::uint16_t port = 80;
  if (colon != std::string_view::npos) {
    auto p = parse_decimal<std::uint16_t>(authority.substr(colon + 1), true);
    if (!p) return std::nullopt;
    port = *p;
  }
  if (host.size() > 15) return std::nullopt;
  auto ip = parse_dotted_quad(host);
  if (!ip || !is_private_lan_v4(*ip) || port == 0) return std::nullopt;
  return HttpUrl{std::string(authority), Endpoint4{*ip, port}, std::move(path)};
}

std::optional<std::string_view> extract_xml_tag_value(std::string_view xml, std::string_view name) {
  auto open = fmt::format("<{}>", name);
  auto close = fmt::format("</{}>", name);
  if (auto at = xml.find(open); at != std::string_view::npos) {
    auto start = at + open.size();
    if (auto end = xml.find(close, start); end != std::string_view::npos)
      return trim_white_space(xml.substr(start, end - start));
  }
  // "<u:name>value</u:name>": the text between the two ":name>" marks, cut at
  // the last "</" before the second one.
  auto marker = fmt::format(":{}>", name);
  auto first = xml.find(marker);
  if (first == std::string_view::npos) return std::nullopt;
  auto start = first + marker.size();
  auto second = xml.find(marker, start);
  if (second == std::string_view::npos) return std::nullopt;
  auto between = xml.substr(start, second - start);
  auto cut = between.rfind("</");
  if (cut == std::string_view::npos) return std::nullopt;
  return trim_white_space(between.substr(0, cut));
}

std::optional<ControlPoint> choose_control_point(std::string_view description, std::string_view description_path) {
  for (auto type : kWanServiceTypes) {
    auto at = description.find(type);
    if (at == std::string_view::npos) continue;
    auto section = description.substr(at);
    if (auto end = section.find("</service>"); end != std::string_view::npos) section = section.substr(0, end);
    auto control = extract_xml_tag_value(section, "controlURL");
    if (!control) continue;
    if (control->starts_with("http://")) {
      auto url = parse_http_url_private_v4(*control);
      if (!url) continue;
      return ControlPoint{type, url->path};
    }
    if (control->starts_with("/")) return ControlPoint{type, std::string(*control)};
    auto dir = description_path.substr(0, description_path.rfind('/') + 1);
    return ControlPoint{type, fmt::format("{}{}", dir, *control)};
  }
  return std::nullopt;
}

std::string soap_action(std::string_view service_type, std::string_view action) {
  return fmt::format("\"{}#{}\"", service_type, action);
}

namespace {
std::string envelope(std::string_view service_type, std::string_view action, std::string_view args) {
  return fmt::format(
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>",
      action, service_type, args);
}
}  // namespace

std::string soap_get_external_ip_envelope(std::string_view service_type) {
  return envelope(service_type, "GetExternalIPAddress", "");
}

std::string soap_add_port_mapping_envelope(std::string_view service_type, std::uint16_t port, MapProtocol proto,
                                           const Ipv4& internal_client) {
  auto args = fmt::format(
      "<NewRemoteHost></NewRemoteHost>"
      "<NewExternalPort>{0}</NewExternalPort>"
      "<NewProtocol>{1}</NewProtocol>"
      "<NewInternalPort>{0}</NewInternalPort>"
      "<NewInternalClient>{2}</NewInternalClient>"
      "<NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>{3}</NewPortMappingDescription>"
      "<NewLeaseDuration>{4}</NewLeaseDuration>",
      port, proto == MapProtocol::Udp ? "UDP" : "TCP", ws::format_ipv4(internal_client), kMappingDescription,
      kRequestedLeaseSeconds);
  return envelope(service_type, "AddPortMapping", args);
}

std::optional<Ipv4> parse_soap_external_ip(std::string_view body) {
  auto value = extract_xml_tag_value(body, "NewExternalIPAddress");
  if (!value) return std::nullopt;
  auto ip = parse_dotted_quad(*value);
  if (!ip || !is_routable_wan_ipv4(*ip)) return std::nullopt;
  return ip;
}

}  // namespace wevi_zivara::portmap
