#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ipv4_text.hpp"
#include "zivara/portmap/upnp_text.hpp"

namespace wevi_zivara::portmap {
namespace {

TEST(HttpUrl, AcceptedForms) {
  struct Case {
    const char* url;
    HttpUrl want;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", {"192.168.1.1:5000", {ip("192.168.1.1"), 5000}, "/rootDesc.xml"}},
      {"http://192.168.1.1", {"192.168.1.1", {ip("192.168.1.1"), 80}, "/"}},
      {"  http://10.88.0.1:+5000/a/b?c=d \r\n", {"10.88.0.1:+5000", {ip("10.88.0.1"), 5000}, "/a/b?c=d"}},
      {"http://172.16.0.1:65535", {"172.16.0.1:65535", {ip("172.16.0.1"), 65535}, "/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_url_private_v4(c.url), c.want) << c.url;
}

TEST(HttpUrl, Refusals) {
  for (const char* url : {
           "https://192.168.1.1/desc.xml",  // https
           "HTTP://192.168.1.1/",           // upper-case scheme
           "http://router.lan:5000/",       // host name
           "http://100.64.0.1/",            // shared space
           "http://203.0.113.20/",          // public
           "http://127.0.0.1:5000/",        // loopback
           "http://192.168.1.1:0/",         // port 0
           "http://192.168.1.1:/",          // empty port
           "http://192.168.1.1:++80/",      // two signs
           "http://192.168.1.1:65536/",     // too large
           "http://192.168.001.1/",         // leading zeros
           "http://0192.168.1.1/",          // longer than 15 characters is fine to refuse too
           "http://192.168.1/",             // three parts
           "http://[fd00::1]:5000/",        // IPv6
           "192.168.1.1:5000/desc.xml",     // no scheme
       })
    EXPECT_FALSE(parse_http_url_private_v4(url)) << url;
}

TEST(XmlValue, PlainPrefixedAndMissing) {
  EXPECT_EQ(extract_xml_tag_value("<a><controlURL> /ctl/IPConn </controlURL></a>", "controlURL"), "/ctl/IPConn");
  EXPECT_EQ(
      extract_xml_tag_value("<u:NewExternalIPAddress>203.0.113.9</u:NewExternalIPAddress>", "NewExternalIPAddress"),
      "203.0.113.9");
  EXPECT_EQ(extract_xml_tag_value("<m:X>\n 1 \n</m:X>", "X"), "1");
  EXPECT_EQ(extract_xml_tag_value("<X></X>", "X"), "");
  // An opening tag without its closing tag falls back to the prefixed form.
  EXPECT_EQ(extract_xml_tag_value("<X>dangling <p:X>v</p:X>", "X"), "v");
  EXPECT_FALSE(extract_xml_tag_value("<X>never closed", "X"));
  EXPECT_FALSE(extract_xml_tag_value("<u:X>only one marker", "X"));
  EXPECT_FALSE(extract_xml_tag_value("<x>case</x>", "X"));
  EXPECT_FALSE(extract_xml_tag_value("<X attr=\"1\">attributes are not handled</X>", "X"));
}

std::string service(std::string_view type, std::string_view control) {
  return fmt::format("<service><serviceType>{}</serviceType><controlURL>{}</controlURL></service>", type, control);
}

TEST(ControlPoint, PreferenceAndPaths) {
  const std::string v1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string v2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  struct Case {
    const char* name;
    std::string desc;
    const char* desc_path;
    std::optional<ControlPoint> want;
  } cases[] = {
      {"version 2 wins even when listed second", service(v1, "/ctl/v1") + service(v2, "/ctl/v2"), "/rootDesc.xml",
       ControlPoint{kWanServiceTypes[0], "/ctl/v2"}},
      {"relative control URL", service(v1, "ctl/IPConn"), "/dyn/desc.xml",
       ControlPoint{kWanServiceTypes[1], "/dyn/ctl/IPConn"}},
      {"absolute path unchanged", service(v1, "/ctl/IPConn"), "/dyn/desc.xml",
       ControlPoint{kWanServiceTypes[1], "/ctl/IPConn"}},
      {"absolute http URL gives its path", service(v1, "http://192.168.1.1:5555/ctl"), "/desc.xml",
       ControlPoint{kWanServiceTypes[1], "/ctl"}},
      {"public absolute URL skips to the next type", service(v1, "http://203.0.113.9/ctl") + service(ppp, "/ppp"),
       "/desc.xml", ControlPoint{kWanServiceTypes[2], "/ppp"}},
      {"type without control URL in its section skips to the next",
       "<service><serviceType>" + v2 + "</serviceType></service>" + service(ppp, "/ppp"), "/d.xml",
       ControlPoint{kWanServiceTypes[2], "/ppp"}},
      {"section without </service> runs to the end", "<serviceType>" + v1 + "</serviceType><controlURL>/x</controlURL>",
       "/d.xml", ControlPoint{kWanServiceTypes[1], "/x"}},
      {"no WAN service", service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"), "/d.xml", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_control_point(c.desc, c.desc_path), c.want) << c.name;
}

TEST(Soap, ExactRequests) {
  auto type = kWanServiceTypes[1];
  EXPECT_EQ(kSoapContentType.size(), 25u);
  EXPECT_EQ(soap_action(type, "AddPortMapping"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  const std::string head =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  EXPECT_EQ(soap_get_external_ip_envelope(type),
            head +
                "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                "</u:GetExternalIPAddress></s:Body></s:Envelope>");
  EXPECT_EQ(soap_add_port_mapping_envelope(type, 7001, MapProtocol::Udp, ip("10.88.0.2")),
            head +
                "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                "<NewRemoteHost></NewRemoteHost><NewExternalPort>7001</NewExternalPort>"
                "<NewProtocol>UDP</NewProtocol><NewInternalPort>7001</NewInternalPort>"
                "<NewInternalClient>10.88.0.2</NewInternalClient><NewEnabled>1</NewEnabled>"
                "<NewPortMappingDescription>Wevi Zivara P2P</NewPortMappingDescription>"
                "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
}

TEST(Soap, ExternalAddressAnswer) {
  auto body = [](const char* v) {
    return fmt::format(
        "<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>{}"
        "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>",
        v);
  };
  EXPECT_EQ(parse_soap_external_ip(body("203.0.113.2")), ip("203.0.113.2"));
  EXPECT_EQ(parse_soap_external_ip("<u:NewExternalIPAddress>203.0.113.9</u:NewExternalIPAddress>"), ip("203.0.113.9"));
  for (const char* bad : {"10.0.0.2", "100.64.0.1", "", "router", "203.0.113"})
    EXPECT_FALSE(parse_soap_external_ip(body(bad))) << bad;
  EXPECT_FALSE(parse_soap_external_ip("<Fault/>"));
}

TEST(Ssdp, SearchDatagram) {
  EXPECT_EQ(ssdp_search(kSsdpSearchTargets[0]),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
}

TEST(Ssdp, LocationLine) {
  EXPECT_EQ(
      ssdp_location("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: http://10.88.0.1:5000/rootDesc.xml\r\n"
                    "ST: x\r\n\r\n"),
      "http://10.88.0.1:5000/rootDesc.xml");
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\n  Location :  http://10.0.0.1/d.xml  \nLocation: http://10.0.0.9/\n"),
            "http://10.0.0.1/d.xml");
  EXPECT_EQ(ssdp_location("NOTIFY * HTTP/1.1\r\nlocation:http://10.0.0.1/\xff\r\n"), "http://10.0.0.1/\xef\xbf\xbd");
  EXPECT_FALSE(ssdp_location("HTTP/1.1 200 OK\r\nST: urn:x\r\nX-Location-Hint: nope\r\n\r\n"));
  EXPECT_FALSE(ssdp_location(""));
}

}  // namespace
}  // namespace wevi_zivara::portmap
