#include "app/mcp/port_owner.hpp"
#include "zivara/vault/os.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace wevi_zivara_app_lib::mcp {

bool listeners_owned_by(std::string_view table, std::uint16_t port, uid_t uid, bool& seen) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, owner;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;
    unsigned local_port = 0;
    const std::string_view hex = std::string_view(local).substr(colon + 1);
    if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc{} || local_port != port)
      continue;
    unsigned long owner_uid = 0;
    if (std::from_chars(owner.data(), owner.data() + owner.size(), owner_uid).ec != std::errc{}) return false;
    seen = true;
    if (owner_uid != uid) return false;
  }
  return true;
}

namespace {

// The listening TCP sockets of one address family as the kernel's socket diagnostics
// list them: whether every one on `port` belongs to `uid`; none when that interface
// gives no complete answer. Asking for listeners only spares the kernel the walk over
// its whole table of connections, which reading /proc/net/tcp makes (milliseconds even
// on an idle machine, since the walk visits every slot of the table).
// NLMSG_OK with the kernel's unsigned length compared unsigned.
bool whole_message(const nlmsghdr* m, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
         m->nlmsg_len <= static_cast<unsigned>(left);
}

std::optional<bool> diag_listeners_owned_by(int family, std::uint16_t port, uid_t uid, bool& seen) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<bool> owned;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buffer[32768];
    bool all_ours = true, done = false;
    while (!done) {
      sockaddr_nl from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0 && errno == EINTR) continue;
      // Only the kernel's answer counts: another process may send to this socket too.
      if (n <= 0 || from_len != sizeof from || from.nl_pid != 0) break;
      int left = static_cast<int>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buffer); whole_message(m, left); m = NLMSG_NEXT(m, left)) {
        if (m->nlmsg_type == NLMSG_DONE) {
          done = true;
          owned = all_ours;
          break;
        }
        if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          done = true;  // an error or a message of another kind: no answer
          break;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
        if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
        seen = true;
        if (socket->idiag_uid != uid) all_ours = false;
      }
    }
  }
  ::close(fd);
  return owned;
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
