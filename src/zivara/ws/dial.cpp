#include "zivara/ws/dial.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "zivara/rt/task_set.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/ws/addr/endpoint.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::ws {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kCacheLife = 120s;
constexpr std::size_t kCachePurgeAbove = 256;
constexpr std::size_t kMaxEndpoints = 6;
constexpr auto kEndpointStagger = 25ms;
constexpr auto kEcmpBar = 15ms;
constexpr auto kEcmpKeepSlow = 180ms;
constexpr auto kEcmpSecondWaveMax = 75ms;
constexpr auto kPhysicalDnsLimit = 90ms;

IpBytes ip_bytes(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes();
  return a.to_v6().to_bytes();
}

bool is_loopback(const asio::ip::address& a) { return a.is_loopback(); }

bool in_198_18(const asio::ip::address& a) { return a.is_v4() && in_ipv4_net(a.to_v4().to_bytes(), 198, 18, 0, 0, 15); }

}  // namespace

// ---- cache

std::optional<Endpoints> DnsCache::lookup(const std::string& endpoint, rt::MonoTime now) const {
  auto r = map_.read([&](const auto& m) -> std::optional<Endpoints> {
    auto it = m.find(endpoint);
    if (it == m.end()) return std::nullopt;
    // Whole seconds of age at most 119.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored) >= kCacheLife) return std::nullopt;
    return it->second.list;
  });
  return r ? *r : std::nullopt;
}

void DnsCache::store(const std::string& endpoint, Endpoints list, rt::MonoTime now) {
  (void)map_.with([&](auto& m) {
    if (m.size() > kCachePurgeAbove) {
      std::erase_if(m, [&](const auto& kv) { return now - kv.second.stored >= kCacheLife; });
    }
    m[endpoint] = Entry{std::move(list), now};
  });
}

void DnsCache::promote(const std::string& endpoint, const tcp::endpoint& winner) {
  (void)map_.with([&](auto& m) {
    auto it = m.find(endpoint);
    if (it == m.end()) return;
    auto& list = it->second.list;
    auto pos = std::find(list.begin(), list.end(), winner);
    if (pos == list.begin() && pos != list.end()) return;
    if (pos != list.end()) list.erase(pos);
    list.insert(list.begin(), winner);
  });
}

std::size_t DnsCache::size() const {
  auto r = map_.read([](const auto& m) { return m.size(); });
  return r ? *r : 0;
}

DnsCache& process_dns_cache() {
  static auto* cache = new DnsCache();
  return *cache;
}

void promote_winning_addr(DnsCache& cache, const std::string& endpoint, const tcp::endpoint& winner) {
  cache.promote(endpoint, winner);
}

// ---- pure rules

std::size_t ecmp_fanout(const asio::ip::address& a) {
  if (is_loopback(a)) return 1;
  return is_private_lan_ip(ip_bytes(a)) ? 4 : 8;
}

std::optional<std::chrono::steady_clock::duration> ecmp_second_wave_limit(std::chrono::steady_clock::duration t) {
  if (t <= kEcmpBar || t >= kEcmpKeepSlow) return std::nullopt;
  std::chrono::steady_clock::duration bar = t > 3ms ? t - 3ms : std::chrono::steady_clock::duration::zero();
  return std::clamp<std::chrono::steady_clock::duration>(bar, kEcmpBar, kEcmpSecondWaveMax);
}

Endpoints interleave_families(const Endpoints& list) {
  Endpoints v4, v6, out;
  for (const auto& e : list) (e.address().is_v4() ? v4 : v6).push_back(e);
  for (std::size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
    if (i < v4.size()) out.push_back(v4[i]);
    if (i < v6.size()) out.push_back(v6[i]);
  }
  return out;
}

std::optional<tcp::endpoint> parse_socket_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
    return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) {
    auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return std::nullopt;
    return tcp::endpoint(asio::ip::address_v6(*v6), static_cast<unsigned short>(port));
  }
  auto v4 = parse_ipv4(host);
  if (!v4) return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4(*v4), static_cast<unsigned short>(port));
}

// ---- ECMP race

namespace {

struct WaveOutcome {
  rt::IoResult<tcp::socket> result;
  std::chrono::steady_clock::duration elapsed;
};

asio::awaitable<WaveOutcome> timed_dial(asio::awaitable<rt::IoResult<tcp::socket>> dial, const rt::Clock* clock) {
  auto start = clock->now();
  auto r = co_await std::move(dial);
  auto elapsed = clock->now() - start;
  co_return WaveOutcome{std::move(r), std::max(elapsed, std::chrono::steady_clock::duration::zero())};
}

}  // namespace

asio::awaitable<rt::IoResult<EcmpWinner>> ecmp_race_with_dialer(Dialer dialer, std::size_t count,
                                                                std::size_t first_index, const rt::Clock& clock) {
  // Outcomes hold their sockets in guards, so that undelivered winners of
  // other tasks are reset when the set goes.
  struct Guarded {
    std::optional<TcpGuard> guard;
    std::optional<rt::IoError> error;
    std::chrono::steady_clock::duration elapsed{};
  };
  auto wrap = [](asio::awaitable<WaveOutcome> op) -> asio::awaitable<Guarded> {
    WaveOutcome o = co_await std::move(op);
    Guarded g;
    g.elapsed = o.elapsed;
    if (o.result)
      g.guard.emplace(guard_tcp(std::move(*o.result)));
    else
      g.error = std::move(o.result.error());
    co_return std::move(g);
  };
  rt::TaskSet<Guarded> set(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < count; ++i) set.spawn(wrap(timed_dial(dialer(first_index + i), &clock)));
  std::optional<rt::IoError> last_error;
  while (auto o = co_await set.next()) {
    if (!*o) continue;  // ended abnormally: ignored
    Guarded& g = **o;
    if (g.guard) co_return EcmpWinner{std::move(*g.guard), g.elapsed};
    last_error = std::move(g.error);
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return rt::io_fail(rt::IoErrorKind::connection_refused, "ECMP TCP race failed");
}

asio::awaitable<rt::IoResult<tcp::socket>> connect_tuned_tcp_addr(tcp::endpoint target, NetEnv env) {
  const std::size_t fanout = ecmp_fanout(target.address());
  if (fanout == 1) co_return co_await connect_single_tuned_tcp_addr(target, env);
  Dialer dialer = [target, env](std::size_t) { return connect_single_tuned_tcp_addr(target, env); };
  auto first = co_await ecmp_race_with_dialer(dialer, fanout, 0, *env.clock);
  if (!first) co_return std::unexpected(first.error());
  auto limit = ecmp_second_wave_limit(first->connect_time);
  if (!limit) co_return first->guard.take();
  auto second = co_await rt::with_timeout(ecmp_race_with_dialer(dialer, fanout, fanout, *env.clock), *limit);
  if (second && *second && (*second)->connect_time < first->connect_time) co_return (*second)->guard.take();
  co_return first->guard.take();  // the wave-2 winner, if any, is reset
}

// ---- endpoint race

namespace {

struct EndpointOutcome {
  tcp::endpoint addr;
  std::optional<TcpGuard> guard;
};

asio::awaitable<EndpointOutcome> dial_endpoint(tcp::endpoint addr, NetEnv env) {
  auto r = co_await connect_tuned_tcp_addr(addr, env);
  EndpointOutcome o{addr, std::nullopt};
  if (r) o.guard.emplace(guard_tcp(std::move(*r)));
  co_return std::move(o);
}

asio::awaitable<rt::IoResult<tcp::socket>> race_endpoints(const std::string& endpoint, Endpoints list,
                                                          const NetEnv& env) {
  rt::TaskSet<EndpointOutcome> set(co_await asio::this_coro::executor);
  set.spawn(dial_endpoint(list[0], env));
  const auto stagger_end = std::chrono::steady_clock::now() + kEndpointStagger;
  Endpoints pending(list.begin() + 1, list.begin() + std::min(list.size(), kMaxEndpoints));
  auto win = [&](EndpointOutcome& o) {
    promote_winning_addr(*env.dns_cache, endpoint, o.addr);
    return o.guard->take();
  };
  if (pending.empty()) {
    auto o = co_await set.next();
    if (o && *o && (*o)->guard) co_return win(**o);
    co_return rt::io_fail(rt::IoErrorKind::connection_refused, "TCP connect failed");
  }
  bool started = false;
  auto start_pending = [&] {
    for (const auto& a : pending) set.spawn(dial_endpoint(a, env));
    started = true;
  };
  for (;;) {
    std::optional<std::optional<EndpointOutcome>> o;
    if (!started) {
      auto left = stagger_end - std::chrono::steady_clock::now();
      auto timed = co_await rt::with_timeout(set.next(), std::max(left, std::chrono::steady_clock::duration::zero()));
      if (!timed) {
        start_pending();
        continue;
      }
      o = std::move(*timed);
    } else {
      o = co_await set.next();
    }
    if (!o) co_return rt::io_fail(rt::IoErrorKind::connection_refused, "all resolved endpoints unreachable");
    if (*o && (*o)->guard) co_return win(**o);
    if (!started) {
      start_pending();
    } else if (set.outstanding() == 0) {
      co_return rt::io_fail(rt::IoErrorKind::connection_refused, "all resolved endpoints unreachable");
    }
  }
}

// The real addresses behind a TUN's fake answers, first; the rest after.
asio::awaitable<Endpoints> apply_physical_reresolution(const std::string& endpoint, Endpoints list, const NetEnv& env) {
  auto fake = std::find_if(list.begin(), list.end(), [](const auto& e) { return in_198_18(e.address()); });
  if (fake == list.end()) co_return list;
  auto bind = env.ifaces.physical_egress_if_tun_active();
  if (!bind) co_return list;
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) co_return list;
  unsigned port = 0;
  std::string_view port_text = std::string_view(endpoint).substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
    co_return list;
  Endpoints real =
      co_await env.physical_dns(endpoint.substr(0, colon), static_cast<std::uint16_t>(port), *bind, kPhysicalDnsLimit);
  if (real.empty()) co_return list;
  for (const auto& e : list)
    if (std::find(real.begin(), real.end(), e) == real.end()) real.push_back(e);
  co_return std::move(real);
}

}  // namespace

asio::awaitable<rt::IoResult<tcp::socket>> fast_tcp_connect_opts(std::string endpoint,
                                                                 std::chrono::steady_clock::duration budget,
                                                                 bool public_relay, NetEnv env) {
  if (auto literal = parse_socket_addr(endpoint)) {
    auto r = co_await rt::with_timeout(connect_tuned_tcp_addr(*literal, env), budget);
    if (!r) co_return rt::io_fail(rt::IoErrorKind::timed_out, "WebSocket TCP connect timed out");
    co_return std::move(*r);
  }
  auto colon = endpoint.rfind(':');
  std::string host = colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
  const bool need_global = public_relay && is_domain_hostname(host);

  Endpoints list;
  if (auto hit = env.dns_cache->lookup(endpoint, env.clock->now())) {
    list = std::move(*hit);
  } else {
    auto resolved = co_await env.resolve(endpoint, budget);
    if (!resolved) co_return std::unexpected(resolved.error());
    if (resolved->empty())
      co_return rt::io_fail(rt::IoErrorKind::address_not_available,
                            fmt::format("no resolved addresses for {}", endpoint));
    list = co_await apply_physical_reresolution(endpoint, interleave_families(*resolved), env);
    env.dns_cache->store(endpoint, list, env.clock->now());
  }
  if (need_global) {
    std::erase_if(list, [](const auto& e) { return is_non_global_relay_ip(ip_bytes(e.address())); });
    if (list.empty())
      co_return rt::io_fail(rt::IoErrorKind::permission_denied,
                            fmt::format("blocked non-global DNS resolution for public relay {}", endpoint));
  }
  auto r = co_await rt::with_timeout(race_endpoints(endpoint, std::move(list), env), budget);
  if (!r) co_return rt::io_fail(rt::IoErrorKind::timed_out, "WebSocket TCP connect timed out");
  co_return std::move(*r);
}

}  // namespace wevi_zivara::ws
