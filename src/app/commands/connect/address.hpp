// The address text a connect dials and remembers, from what the user typed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib::commands {

// The port a host's WRP listener accepts controllers on when the user names none.
inline constexpr std::uint16_t kDefaultWrpPort = 17582;

// `host` trimmed, with ":" + `port` added when it carries no port: a socket
// address ("1.2.3.4:9", "[::1]:9") stays as it is; "[v6]" and a plain IPv6
// address get the port ("[::1]:17582"); any other text with a ":" (a host
// with a port, a scoped IPv6 address, a URL) stays; the rest gets ":" + port
// (the empty text gives ":17582"). The port is not checked.
std::string format_host_port(std::string_view host, std::uint16_t port);

}  // namespace wevi_zivara_app_lib::commands
