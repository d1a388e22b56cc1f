#pragma once
// What a dial needs from the rest of the system, as one value with
// production defaults: interface queries, the clock, the blocking pool, the
// diagnostic sink, the resolver and the physical-interface re-resolution.
// Tests pass their own to fake interfaces, names and time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/rt/blocking.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/io_error.hpp"
#include "zivara/ws/addr/interfaces.hpp"

namespace wevi_zivara::ws {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// A diagnostic line (level "INFO", "WARN" or "ERROR", dotted target).
using DiagSink = std::function<void(std::string_view level, std::string_view target, std::string_view message)>;

class DnsCache;

struct NetEnv {
  InterfaceQueries ifaces;
  DnsCache* dns_cache;
  const rt::Clock* clock;
  DiagSink diag;
  // "host:port" -> endpoints in the resolver's order, within the time-out.
  std::function<asio::awaitable<rt::IoResult<Endpoints>>(std::string endpoint, std::chrono::steady_clock::duration)>
      resolve;
  // Real IPv4 addresses of a name asked through the physical interface
  // (never fails; empty when nothing usable came back).
  std::function<asio::awaitable<Endpoints>(std::string host, std::uint16_t port, BindChoice bind,
                                           std::chrono::steady_clock::duration limit)>
      physical_dns;

  // The installed interface queries, the process's diagnostic log, its DNS
  // cache, the system clock, getaddrinfo on the shared blocking pool and the
  // real DNS re-resolution.
  static NetEnv production();
};

}  // namespace wevi_zivara::ws
