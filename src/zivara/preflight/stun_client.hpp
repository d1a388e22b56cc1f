#pragma once
// The STUN Binding client: resolves up to four server texts into IPv4
// addresses (cached 300 s), sends one Binding Request to each from one
// socket, and takes the first accepted answer as that socket's public
// address. No retransmission; the 96-bit transaction id is the only match
// (the answer's source is not compared with the servers).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/preflight/stun_message.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/io_error.hpp"

namespace wevi_zivara::preflight {

using Duration = std::chrono::steady_clock::duration;

// "host:port" -> addresses in the resolver's order, within the time-out.
using StunResolve = std::function<asio::awaitable<rt::IoResult<std::vector<asio::ip::tcp::endpoint>>>(
    std::string endpoint, Duration timeout)>;

// The resolution of the last server list: the names (the key, at most 4, in
// order), the IPv4 addresses found (no two with the same IP), the time.
class StunDnsCache {
 public:
  // A hit: the same names in the same order, stored less than 300 whole
  // seconds ago (or in the future), with addresses.
  std::optional<std::vector<asio::ip::udp::endpoint>> lookup(const std::vector<std::string>& names,
                                                             rt::MonoTime now) const;
  // Empty lists are never stored.
  void store(std::vector<std::string> names, std::vector<asio::ip::udp::endpoint> addrs, rt::MonoTime now);
  void clear();

 private:
  struct Entry {
    std::vector<std::string> names;
    std::vector<asio::ip::udp::endpoint> addrs;
    rt::MonoTime stored;
  };
  rt::SharedGuarded<std::optional<Entry>> entry_{"STUN_DNS_CACHE"};
};

struct StunClientEnv {
  StunDnsCache* dns_cache;
  const rt::Clock* clock;
  StunResolve resolve;
};

// The system resolver on the shared blocking pool.
StunResolve system_stun_resolve();

// The first 4 texts, each looked up at once and in parallel (70 ms each);
// the first IPv4 address of each answer, in completion order, skipping IPs
// already found (ports are not compared). Names without a port, failures,
// time-outs and IPv6-only answers contribute nothing.
asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve_stun_server_addrs(std::vector<std::string> servers,
                                                                                StunClientEnv env);

// One probe on a fresh IPv4 socket (0.0.0.0:0): resolve, one request per
// address, then answers until `timeout` after the last send. None when no
// name resolves or no send succeeds (at once), or no accepted answer comes.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> run_stun_probe_once(
    Duration timeout, std::shared_ptr<const std::vector<std::string>> servers, StunClientEnv env);

// The steps of a probe, also run on a caller's socket.

// Resolves `servers`, sends one request per address from `socket`, then
// reads answers until `wait` after the last send. None when no name resolves
// or no send succeeds (at once), or no accepted answer comes.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> query_stun_servers(asio::ip::udp::socket& socket,
                                                                           std::vector<std::string> servers,
                                                                           StunClientEnv env, Duration wait);
// Sends `request` once to each address in order; true when one send worked.
asio::awaitable<bool> send_stun_requests(asio::ip::udp::socket& socket, std::span<const std::uint8_t> request,
                                         const std::vector<asio::ip::udp::endpoint>& to);
// Reads answers (256-byte buffer) until the deadline: the first accepted
// answer for `id`; others are discarded. A reset or refusal reported by the
// system is ignored; any other receive error ends the wait with none.
asio::awaitable<std::optional<asio::ip::udp::endpoint>> await_stun_answer(
    asio::ip::udp::socket& socket, const StunTransactionId& id, std::chrono::steady_clock::time_point deadline);

}  // namespace wevi_zivara::preflight
