#pragma once
// Tuned TCP dialing: cached name resolution, the staggered race of resolved
// endpoints, and the ECMP race of parallel connections to one address.
//
// Races run their tasks on the caller's executor: call these from a strand
// (or a single-threaded context). Dropping a pending dial cancels every task
// it started; connections already made but not taken are reset.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/rt/guarded.hpp"
#include "zivara/ws/net_env.hpp"
#include "zivara/ws/tuned_socket.hpp"

namespace wevi_zivara::ws {

// Resolved endpoint lists by endpoint text, valid for 120 s; the address that
// won the last race is moved to the front. Purged of stale entries when an
// insert finds more than 256. A poisoned lock reads as a miss and skips
// writes.
class DnsCache {
 public:
  std::optional<Endpoints> lookup(const std::string& endpoint, rt::MonoTime now) const;
  void store(const std::string& endpoint, Endpoints list, rt::MonoTime now);
  void promote(const std::string& endpoint, const asio::ip::tcp::endpoint& winner);
  std::size_t size() const;

 private:
  struct Entry {
    Endpoints list;
    rt::MonoTime stored;
  };
  rt::SharedGuarded<std::map<std::string, Entry>> map_{"DNS_CACHE"};
};

DnsCache& process_dns_cache();

// Connects "host:port" or an IP literal with port within `budget` (applied to
// the lookup and to the race separately). With `public_relay`, answers that
// are not globally routable are refused for DNS names.
asio::awaitable<rt::IoResult<asio::ip::tcp::socket>> fast_tcp_connect_opts(std::string endpoint,
                                                                           std::chrono::steady_clock::duration budget,
                                                                           bool public_relay, NetEnv env);

// One address: 1 dial for loopback, 4 parallel for a LAN address, 8
// otherwise; a slow first winner earns a second, time-limited wave.
asio::awaitable<rt::IoResult<asio::ip::tcp::socket>> connect_tuned_tcp_addr(asio::ip::tcp::endpoint target, NetEnv env);

using Dialer = std::function<asio::awaitable<rt::IoResult<asio::ip::tcp::socket>>(std::size_t index)>;
struct EcmpWinner {
  TcpGuard guard;
  std::chrono::steady_clock::duration connect_time;
};
// `count` dials with indices first_index...; the first success wins and the
// other connections are reset.
asio::awaitable<rt::IoResult<EcmpWinner>> ecmp_race_with_dialer(Dialer dialer, std::size_t count,
                                                                std::size_t first_index, const rt::Clock& clock);

void promote_winning_addr(DnsCache& cache, const std::string& endpoint, const asio::ip::tcp::endpoint& winner);

// The race's rules as pure functions.
std::size_t ecmp_fanout(const asio::ip::address& a);
// None: keep the wave-1 winner; otherwise the time limit of wave 2.
std::optional<std::chrono::steady_clock::duration> ecmp_second_wave_limit(std::chrono::steady_clock::duration first);
// IPv4, IPv6, IPv4, ... each family in resolver order.
Endpoints interleave_families(const Endpoints& list);
// "a.b.c.d:port" or "[v6]:port".
std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace wevi_zivara::ws
