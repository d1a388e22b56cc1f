#include "app/mcp/port_owner.hpp"
#include "zivara/vault/os.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>

#include "zivara/ws/tcp_sockets.hpp"

namespace wevi_zivara_app_lib::mcp {

bool listeners_owned_by(std::string_view table, std::uint16_t port, uid_t uid, bool& seen) {
  bool ours = true;
  wevi_zivara::ws::for_each_proc_tcp_row(table, [&](const wevi_zivara::ws::ProcTcpRow& row) {
    const auto colon = row.local.rfind(':');
    if (colon == std::string_view::npos || row.state != "0A") return true;
    unsigned local_port = 0;
    const std::string_view hex = row.local.substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc{} || local_port != port)
      return true;
    if (!row.uid) return ours = false;
    seen = true;
    return ours = *row.uid == uid;
  });
  return ours;
}

namespace {

// The listening TCP sockets of one address family as the kernel's socket diagnostics
// list them: whether every one on `port` belongs to `uid`; none when that interface
// gives no complete answer. Asking for listeners only spares the kernel the walk over
// its whole table of connections, which reading /proc/net/tcp makes (milliseconds even
// on an idle machine, since the walk visits every slot of the table).
std::optional<bool> diag_listeners_owned_by(int family, std::uint16_t port, uid_t uid, bool& seen) {
  inet_diag_req_v2 ask{};
  ask.sdiag_family = static_cast<std::uint8_t>(family);
  ask.idiag_states = 1u << TCP_LISTEN;
  bool all_ours = true;
  const bool whole = wevi_zivara::ws::query_tcp_sockets(ask, true, [&](const inet_diag_msg& socket) {
    if (socket.idiag_state != TCP_LISTEN || ntohs(socket.id.idiag_sport) != port) return;
    seen = true;
    if (socket.idiag_uid != uid) all_ours = false;
  });
  if (!whole) return std::nullopt;
  return all_ours;
}

bool proc_listeners_are_ours(std::uint16_t port, uid_t uid) {
  bool seen = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string table = wevi_zivara::vault::read_whole_text(path).value_or("");
    if (!listeners_owned_by(table, port, uid, seen)) return false;
  }
  return seen;
}

}  // namespace

bool loopback_listener_is_ours(std::uint16_t port) {
  const uid_t uid = ::geteuid();
  bool seen = false;
  for (const int family : {AF_INET, AF_INET6}) {
    const auto owned = diag_listeners_owned_by(family, port, uid, seen);
    // Without the diagnostics interface (a kernel without it, a sandbox): the tables.
    if (!owned) return proc_listeners_are_ours(port, uid);
    if (!*owned) return false;
  }
  return seen;
}

}  // namespace wevi_zivara_app_lib::mcp
