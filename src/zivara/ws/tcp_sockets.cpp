#include "zivara/ws/tcp_sockets.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string>

namespace wevi_zivara::ws {

namespace {

// NLMSG_OK with the kernel's unsigned length compared unsigned.
bool whole_message(const nlmsghdr* m, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
         m->nlmsg_len <= static_cast<unsigned>(left);
}

}  // namespace

bool query_tcp_sockets(const inet_diag_req_v2& request, bool dump,
                       const std::function<void(const inet_diag_msg&)>& each) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  ask.request = request;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool whole = false;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buffer[32768];
    bool done = false;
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
          done = whole = true;
          break;
        }
        if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          done = true;  // an error or a message of another kind: no answer
          break;
        }
        each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(m)));
        if (!dump) {
          done = whole = true;  // an exact lookup is answered by one message
          break;
        }
      }
    }
  }
  ::close(fd);
  return whole;
}

void for_each_proc_tcp_row(std::string_view table, const std::function<bool(const ProcTcpRow&)>& each) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, owner;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
    ProcTcpRow row{local, remote, state, std::nullopt};
    unsigned long uid = 0;
    if (std::from_chars(owner.data(), owner.data() + owner.size(), uid).ec == std::errc{}) row.uid = uid;
    if (!each(row)) return;
  }
}

}  // namespace wevi_zivara::ws
