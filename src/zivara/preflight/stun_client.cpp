#include "zivara/preflight/stun_client.hpp"

#include <algorithm>
#include <array>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/preflight/udp_receive.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/resolve.hpp"
#include "zivara/rt/task_set.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::preflight {

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::size_t kMaxServers = 4;
constexpr auto kLookupLimit = 70ms;
constexpr auto kDnsLife = 300s;
constexpr std::size_t kAnswerBuffer = 256;

using Lookup = std::optional<udp::endpoint>;

// g++ 12 destroys the by-value arguments of a call written inside a
// co_await expression twice; such calls are made as their own statement.
asio::awaitable<Lookup> lookup_one(std::string name, StunResolve resolve) {
  auto lookup = resolve(std::move(name), kLookupLimit);
  auto r = co_await std::move(lookup);
  if (!r) co_return std::nullopt;
  for (const auto& ep : *r) {
    if (ep.address().is_v4()) co_return udp::endpoint(ep.address(), ep.port());
  }
  co_return std::nullopt;
}

// Runs on a strand, which the task set needs.
asio::awaitable<std::vector<udp::endpoint>> lookup_all(std::vector<std::string> names, StunResolve resolve) {
  rt::TaskSet<Lookup> set(co_await asio::this_coro::executor);
  for (auto& n : names) set.spawn(lookup_one(n, resolve));
  std::vector<udp::endpoint> found;
  for (;;) {
    auto outcome = co_await set.next();
    if (!outcome) break;
    if (!*outcome || !**outcome) continue;
    const udp::endpoint& ep = ***outcome;
    bool seen =
        std::any_of(found.begin(), found.end(), [&](const udp::endpoint& f) { return f.address() == ep.address(); });
    if (!seen) found.push_back(ep);
  }
  co_return found;
}

}  // namespace

std::optional<std::vector<udp::endpoint>> StunDnsCache::lookup(const std::vector<std::string>& names,
                                                               rt::MonoTime now) const {
  auto r = entry_.read([&](const std::optional<Entry>& e) -> std::optional<std::vector<udp::endpoint>> {
    if (!e || e->names != names || e->addrs.empty()) return std::nullopt;
    if (e->stored <= now && std::chrono::duration_cast<std::chrono::seconds>(now - e->stored) >= kDnsLife) {
      return std::nullopt;
    }
    return e->addrs;
  });
  return r ? *r : std::nullopt;
}

void StunDnsCache::store(std::vector<std::string> names, std::vector<udp::endpoint> addrs, rt::MonoTime now) {
  if (addrs.empty()) return;
  (void)entry_.with([&](std::optional<Entry>& e) { e = Entry{std::move(names), std::move(addrs), now}; });
}

void StunDnsCache::clear() {
  (void)entry_.with([](std::optional<Entry>& e) { e.reset(); });
}

StunResolve system_stun_resolve() {
  return [](std::string endpoint, Duration timeout) { return rt::resolve_host_port(std::move(endpoint), timeout); };
}

asio::awaitable<std::vector<udp::endpoint>> resolve_stun_server_addrs(std::vector<std::string> servers,
                                                                      StunClientEnv env) {
  if (servers.size() > kMaxServers) servers.resize(kMaxServers);
  if (servers.empty()) co_return std::vector<udp::endpoint>{};
  if (auto hit = env.dns_cache->lookup(servers, env.clock->now())) co_return std::move(*hit);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto all = lookup_all(servers, env.resolve);
  auto found = co_await asio::co_spawn(strand, std::move(all), asio::use_awaitable);
  env.dns_cache->store(std::move(servers), found, env.clock->now());
  co_return found;
}

asio::awaitable<bool> send_stun_requests(udp::socket& socket, std::span<const std::uint8_t> request,
                                         const std::vector<udp::endpoint>& to) {
  bool any = false;
  for (const auto& ep : to) {
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(request.data(), request.size()), ep,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) any = true;
  }
  co_return any;
}

asio::awaitable<std::optional<udp::endpoint>> await_stun_answer(udp::socket& socket, const StunTransactionId& id,
                                                                std::chrono::steady_clock::time_point deadline) {
  std::array<std::uint8_t, kAnswerBuffer> buf;
  udp::endpoint from;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) co_return std::nullopt;
    auto r = co_await rt::with_timeout(receive_datagram(socket, buf, from), left);
    if (!r) co_return std::nullopt;
    if (r->ec) {
      if (r->ec == asio::error::connection_reset || r->ec == asio::error::connection_refused) continue;
      co_return std::nullopt;
    }
    auto addr = parse_stun_binding_response(std::span<const std::uint8_t>(buf.data(), r->n), id);
    if (addr && is_accepted_stun_answer(*addr)) co_return addr;
  }
}

asio::awaitable<std::optional<udp::endpoint>> run_stun_probe_once(
    Duration timeout, std::shared_ptr<const std::vector<std::string>> servers, StunClientEnv env) {
  udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  rt::open_cloexec(socket, udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return std::nullopt;
  auto querying = query_stun_servers(socket, servers ? *servers : std::vector<std::string>{}, std::move(env), timeout);
  co_return co_await std::move(querying);
}

asio::awaitable<std::optional<udp::endpoint>> query_stun_servers(udp::socket& socket, std::vector<std::string> servers,
                                                                 StunClientEnv env, Duration wait) {
  auto resolving = resolve_stun_server_addrs(std::move(servers), std::move(env));
  auto addrs = co_await std::move(resolving);
  if (addrs.empty()) co_return std::nullopt;
  const auto id = new_stun_transaction_id();
  const auto request = build_stun_binding_request(id);
  const bool sent = co_await send_stun_requests(socket, request, addrs);
  if (!sent) co_return std::nullopt;
  co_return co_await await_stun_answer(socket, id, std::chrono::steady_clock::now() + wait);
}

}  // namespace wevi_zivara::preflight
