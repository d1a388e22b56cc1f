#pragma once
// Whose listener a loopback port is: the bearer token goes only to our own user, so a
// port whose listening socket belongs to another user (or to nobody) is no gateway.

#include <sys/types.h>
#include <cstdint>
#include <string_view>

namespace wevi_zivara_app_lib::mcp {

// From the text of /proc/net/tcp or tcp6: true when it lists at least one listening
// socket on `port` and every one of them belongs to `uid`.
bool listeners_owned_by(std::string_view proc_net_tcp, std::uint16_t port, uid_t uid, bool& seen);

// The listeners of this process's network namespace (IPv4 and IPv6), for our effective
// uid: from the kernel's socket diagnostics, else from both /proc tables.
bool loopback_listener_is_ours(std::uint16_t port);

}  // namespace wevi_zivara_app_lib::mcp
