#pragma once
// What the kernel knows of this machine's TCP sockets, for the questions about
// who owns a socket: the socket diagnostics netlink interface, and the text of
// /proc/net/tcp and tcp6 for a kernel or sandbox without it.
#include <linux/inet_diag.h>

#include <functional>
#include <optional>
#include <string_view>

namespace wevi_zivara::ws {

// Asks the socket diagnostics for the TCP sockets `request` names (a dump of
// every match with `dump`, else one exact lookup) and hands each answer to
// `each`. True when the kernel's answer came whole; an error, a message of
// another kind or nothing at all is false.
bool query_tcp_sockets(const inet_diag_req_v2& request, bool dump,
                       const std::function<void(const inet_diag_msg&)>& each);

// One row of /proc/net/tcp or tcp6, as printed: the addresses as "HEX:PORT",
// the state in hexadecimal ("0A" listening) and the owner's uid, none when
// that column does not read as a number.
struct ProcTcpRow {
  std::string_view local, remote, state;
  std::optional<unsigned long> uid;
};

// Hands each row of such a table (after its column titles) to `each` until it
// answers false.
void for_each_proc_tcp_row(std::string_view table, const std::function<bool(const ProcTcpRow&)>& each);

}  // namespace wevi_zivara::ws
