#include "zivara/ws/peer_uid.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace wevi_zivara::ws {

namespace {

// The address's bytes as the kernel keeps them (network order), in 32-bit words.
void put_address(const asio::ip::address& a, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

bool whole_diag_message(const nlmsghdr* m, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
         m->nlmsg_len <= static_cast<unsigned>(left);
}

// One exact lookup by the socket's own address (`remote`) and its peer's (`local`).
std::optional<uid_t> diag_peer_uid(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<std::uint8_t>(remote.address().is_v4() ? AF_INET : AF_INET6);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = htons(remote.port());
  ask.request.id.idiag_dport = htons(local.port());
  put_address(remote.address(), ask.request.id.idiag_src);
  put_address(local.address(), ask.request.id.idiag_dst);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
      sockaddr_nl from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0 && errno == EINTR) continue;
      // Only the kernel's answer counts: another process may send to this socket too.
      if (n <= 0 || from_len != sizeof from || from.nl_pid != 0) break;
      const auto* m = reinterpret_cast<const nlmsghdr*>(buffer);
      if (whole_diag_message(m, static_cast<int>(n)) && m->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          m->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* s = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
        if (s->id.idiag_sport == ask.request.id.idiag_sport && s->id.idiag_dport == ask.request.id.idiag_dport)
          uid = s->idiag_uid;
      }
      break;  // the answer (or the error) is one message
    }
  }
  ::close(fd);
  return uid;
}

// An address and port as the /proc tables print them: each 32-bit word of the
// network-order bytes in hexadecimal as this machine reads it, then the port.
std::string proc_form(const asio::ip::tcp::endpoint& e) {
  __be32 words[4];
  put_address(e.address(), words);
  std::string out;
  char piece[16];
  for (int i = 0; i < (e.address().is_v4() ? 1 : 4); ++i) {
    std::snprintf(piece, sizeof piece, "%08X", static_cast<unsigned>(words[i]));
    out += piece;
  }
  std::snprintf(piece, sizeof piece, ":%04X", static_cast<unsigned>(e.port()));
  return out + piece;
}

}  // namespace

std::optional<uid_t> peer_uid_in_proc_table(std::string_view table, const asio::ip::tcp::endpoint& local,
                                            const asio::ip::tcp::endpoint& remote) {
  const std::string want_local = proc_form(remote), want_remote = proc_form(local);
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, own, peer, state, queues, timer, retransmits, owner;
    if (!(fields >> sl >> own >> peer >> state >> queues >> timer >> retransmits >> owner)) continue;
    if (own != want_local || peer != want_remote) continue;
    unsigned long uid = 0;
    if (std::from_chars(owner.data(), owner.data() + owner.size(), uid).ec != std::errc{}) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) {
  if (auto uid = diag_peer_uid(local, remote)) return uid;
  // Without the diagnostics interface (a kernel without it, a sandbox): the table.
  std::ifstream in(remote.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return peer_uid_in_proc_table(table, local, remote);
}

}  // namespace wevi_zivara::ws
