#pragma once
// The local user behind a loopback TCP connection. TCP has no SO_PEERCRED: the
// peer's end is a socket of this machine, and the kernel knows its owner. It is
// looked up by the connection's two addresses, from the socket diagnostics
// netlink interface (one exact lookup), else from /proc/net/tcp or tcp6.
#include <sys/types.h>

#include <optional>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace wevi_zivara::ws {

// The owning uid of the socket at `remote` connected to `local` (our accepted end);
// none when neither source knows it.
std::optional<uid_t> loopback_peer_uid(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote);

// The same lookup in the text of /proc/net/tcp or tcp6: the row whose local address
// is `remote` and whose remote address is `local`.
std::optional<uid_t> peer_uid_in_proc_table(std::string_view table, const asio::ip::tcp::endpoint& local,
                                            const asio::ip::tcp::endpoint& remote);

}  // namespace wevi_zivara::ws
