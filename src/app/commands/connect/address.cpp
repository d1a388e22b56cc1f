#include "app/commands/connect/address.hpp"

#include "proto/unicode/utf8.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara_app_lib::commands {

std::string format_host_port(std::string_view host, std::uint16_t port) {
  const std::string t(wevi_proto::unicode::trim_white_space(host));
  const std::string with_port = ":" + std::to_string(port);
  if (wevi_zivara::ws::parse_ip_socket_addr(t)) return t;
  if (t.starts_with('[')) return t.ends_with(']') ? t + with_port : t;
  if (wevi_zivara::ws::parse_ipv6(t)) return "[" + t + "]" + with_port;
  if (t.find(':') != std::string::npos) return t;
  return t + with_port;
}

}  // namespace wevi_zivara_app_lib::commands
