#include "zivara/ws/peer_uid.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "zivara/ws/tcp_sockets.hpp"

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

// One exact lookup by the socket's own address (`remote`) and its peer's (`local`).
std::optional<uid_t> diag_peer_uid(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) {
  inet_diag_req_v2 ask{};
  ask.sdiag_family = static_cast<std::uint8_t>(remote.address().is_v4() ? AF_INET : AF_INET6);
  ask.idiag_states = ~0u;
  ask.id.idiag_sport = htons(remote.port());
  ask.id.idiag_dport = htons(local.port());
  put_address(remote.address(), ask.id.idiag_src);
  put_address(local.address(), ask.id.idiag_dst);
  ask.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uid_t> uid;
  (void)query_tcp_sockets(ask, false, [&](const inet_diag_msg& s) {
    if (s.id.idiag_sport == ask.id.idiag_sport && s.id.idiag_dport == ask.id.idiag_dport) uid = s.idiag_uid;
  });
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
  std::optional<uid_t> uid;
  for_each_proc_tcp_row(table, [&](const ProcTcpRow& row) {
    if (row.local != want_local || row.remote != want_remote) return true;
    if (row.uid) uid = static_cast<uid_t>(*row.uid);
    return false;
  });
  return uid;
}

std::optional<uid_t> loopback_peer_uid(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote) {
  if (auto uid = diag_peer_uid(local, remote)) return uid;
  // Without the diagnostics interface (a kernel without it, a sandbox): the table.
  std::ifstream in(remote.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return peer_uid_in_proc_table(table, local, remote);
}

}  // namespace wevi_zivara::ws
