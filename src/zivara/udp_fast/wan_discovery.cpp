// WAN address discovery of a host multiplexer: STUN Binding Requests from
// the multiplexer's own socket, public IPv4 mappings, two predicted ports
// for a NAT that allocates in small steps, and a short-lived cache.
#include <sys/socket.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/rt/task_set.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/udp_fast/punch.hpp"
#include "zivara/udp_fast/relay_addr.hpp"
#include "zivara/udp_fast/wan_discovery.hpp"

namespace wevi_zivara::udp_fast {

namespace {

using namespace std::chrono_literals;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using ReplyChannel = asio::experimental::concurrent_channel<void(std::error_code, std::optional<udp::endpoint>)>;

constexpr std::size_t kMaxPending = 32;
constexpr std::size_t kMaxServers = 3;
constexpr auto kResolveLimit = 65ms;

// A lookup's result with the position of its server in the list.
asio::awaitable<std::pair<std::size_t, std::optional<udp::endpoint>>> numbered_lookup(
    std::size_t i, asio::awaitable<std::optional<udp::endpoint>> lookup) {
  auto ep = co_await std::move(lookup);
  co_return std::pair{i, ep};
}

std::string addr_text(const asio::ip::address_v4& ip, std::uint16_t port) {
  return "udp://" + ip.to_string() + ":" + std::to_string(port);
}

}  // namespace

std::vector<std::string> wan_addrs_from_mappings(const std::vector<udp::endpoint>& mappings) {
  std::vector<std::string> out;
  auto add = [&](std::string t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  for (const auto& m : mappings) add(addr_text(m.address().to_v4(), m.port()));
  if (mappings.size() >= 2 && mappings[0].address() == mappings[1].address() &&
      mappings[0].port() != mappings[1].port()) {
    const int d = static_cast<int>(mappings[1].port()) - static_cast<int>(mappings[0].port());
    if (std::abs(d) <= 16) {
      const int p = mappings.back().port();
      for (int port : {p + d, p + 2 * d}) {
        if (port >= 1024 && port <= 65535)
          add(addr_text(mappings[0].address().to_v4(), static_cast<std::uint16_t>(port)));
      }
    }
  }
  return out;
}

bool wan_cache_fresh(std::size_t cached_count, rt::MonoTime stored_at, rt::MonoTime now, bool live) {
  if (stored_at > now) return true;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - stored_at);
  const std::chrono::seconds limit = cached_count == 0 ? 5s : (live ? 2s : 20s);
  return age < limit;
}

std::chrono::milliseconds clamp_stun_wait(std::chrono::milliseconds t) { return std::clamp(t, 55ms, 250ms); }

std::optional<std::vector<std::string>> HostUdpMux::fresh_cached(bool live,
                                                                 const std::vector<std::string>& servers) const {
  auto r = wan_cache_.read([&](const std::optional<WanCache>& c) -> std::optional<std::vector<std::string>> {
    if (c && c->servers == servers && wan_cache_fresh(c->addrs.size(), c->stored_at, clock().now(), live))
      return c->addrs;
    return std::nullopt;
  });
  return r ? *r : std::nullopt;
}

bool HostUdpMux::handle_stun_response(ByteView d) {
  if (!std::equal(preflight::kStunMagicCookie.begin(), preflight::kStunMagicCookie.end(), d.begin() + 4)) return false;
  preflight::StunTransactionId id{};
  std::copy(d.begin() + 8, d.begin() + 20, id.begin());
  auto entry = stun_pending_.with([&](std::deque<StunPending>& list) -> std::optional<StunPending> {
    auto it = std::find_if(list.begin(), list.end(), [&](const StunPending& p) { return p.id == id; });
    if (it == list.end()) return std::nullopt;
    StunPending p = std::move(*it);
    list.erase(it);
    return p;
  });
  if (!entry || !*entry) return false;
  if (auto mapped = preflight::parse_stun_binding_response(d, id)) {
    (*entry)->reply->try_send(std::error_code{}, mapped);
  } else {
    (*entry)->reply->close();
  }
  return true;
}

asio::awaitable<std::vector<std::string>> HostUdpMux::discover_live_wan_udp_addrs(std::chrono::milliseconds timeout,
                                                                                  bool live) {
  auto self = shared_from_this();
  const auto profile = env_.profile();
  if (!profile.enable_stun_discovery || stopped_) co_return std::vector<std::string>{};
  // Awaitables with by-value arguments are made apart from their co_await:
  // g++ 12 may destroy such arguments twice.
  auto preflight_job = rt::run_blocking(*env_.blocking, [f = env_.preflight] { return f(); });
  auto report = co_await std::move(preflight_job);
  if (!report || report->status != preflight::UdpPreflightStatus::Ok || !(report->ipv4_route || report->ipv6_route)) {
    co_return std::vector<std::string>{};
  }
  if (!live) {
    if (auto c = fresh_cached(false, profile.stun_servers)) co_return std::move(*c);
  }
  // One discovery at a time; the token goes back on every path.
  auto [ec, token] = co_await discovery_lock_->async_receive(as_tuple(use_awaitable));
  if (ec) co_return std::vector<std::string>{};
  struct Release {
    HostUdpMux* m;
    ~Release() { m->discovery_lock_->try_send(std::error_code{}, true); }
  } release{this};
  if (auto c = fresh_cached(live, profile.stun_servers)) co_return std::move(*c);
  auto discovery = run_discovery(timeout, profile.stun_servers);
  co_return co_await std::move(discovery);
}

asio::awaitable<std::vector<std::string>> HostUdpMux::run_discovery(std::chrono::milliseconds timeout,
                                                                    std::vector<std::string> servers) {
  // A coroutine of its own on the strand, so that every step of it runs there, as the task
  // sets and reply channels below need. A dispatch onto the strand moved only the next step:
  // later completions came back on any runtime thread, racing the lookups' deliveries.
  auto body = discover_on_strand(timeout, std::move(servers));
  co_return co_await asio::co_spawn(ex_, std::move(body), use_awaitable);
}

asio::awaitable<std::vector<std::string>> HostUdpMux::discover_on_strand(std::chrono::milliseconds timeout,
                                                                         std::vector<std::string> servers) {
  auto store = [&](std::vector<std::string> list) {
    (void)wan_cache_.with([&](std::optional<WanCache>& c) { c = WanCache{list, clock().now(), servers}; });
    return list;
  };

  // Looked up in parallel, then kept in the servers' order, one per address.
  std::vector<std::optional<udp::endpoint>> by_server(std::min(servers.size(), kMaxServers));
  {
    rt::TaskSet<std::pair<std::size_t, std::optional<udp::endpoint>>> lookups(ex_);
    for (std::size_t i = 0; i < by_server.size(); ++i) {
      auto lookup = env_.resolve_stun(servers[i], kResolveLimit);
      lookups.spawn(numbered_lookup(i, std::move(lookup)));
    }
    while (auto outcome = co_await lookups.next()) {
      if (*outcome) by_server[(**outcome).first] = (**outcome).second;
    }
  }
  std::vector<udp::endpoint> resolved;
  for (const auto& ep : by_server) {
    if (!ep) continue;
    const bool dup = std::any_of(resolved.begin(), resolved.end(),
                                 [&](const udp::endpoint& e) { return e.address() == ep->address(); });
    if (!dup) resolved.push_back(*ep);
  }
  if (resolved.empty()) co_return store({});

  std::vector<std::pair<std::shared_ptr<ReplyChannel>, std::shared_ptr<int>>> waits;
  for (const auto& server : resolved) {
    StunPending p;
    p.id = preflight::new_stun_transaction_id();
    p.reply = std::make_shared<ReplyChannel>(ex_, 1);
    auto waiter = std::make_shared<int>(0);
    p.waiter = waiter;
    auto reply = p.reply;
    (void)stun_pending_.with([&](std::deque<StunPending>& list) {
      if (list.size() >= kMaxPending) {
        list.front().reply->close();
        list.pop_front();
      }
      list.push_back(std::move(p));
    });
    const auto req = preflight::build_stun_binding_request(p.id);
    if (!primary_ || !primary_->is_open()) continue;
    if (::sendto(primary_->native_handle(), req.data(), req.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 static_cast<const sockaddr*>(server.data()), static_cast<socklen_t>(server.size())) < 0) {
      continue;
    }
    waits.emplace_back(reply, waiter);
  }

  std::vector<udp::endpoint> mappings;
  {
    const auto wait = clamp_stun_wait(timeout);
    rt::TaskSet<std::optional<udp::endpoint>> waiters(ex_);
    for (auto& [reply, waiter] : waits) {
      waiters.spawn([](std::shared_ptr<ReplyChannel> ch, std::shared_ptr<int> keep,
                       std::chrono::milliseconds w) -> asio::awaitable<std::optional<udp::endpoint>> {
        auto receive = [](ReplyChannel* c) -> asio::awaitable<std::optional<udp::endpoint>> {
          auto [e, v] = co_await c->async_receive(as_tuple(use_awaitable));
          if (e) co_return std::nullopt;
          co_return v;
        }(ch.get());
        auto got = co_await rt::with_timeout(std::move(receive), w);
        (void)keep;
        co_return got ? *got : std::nullopt;
      }(reply, std::move(waiter), wait));
    }
    waits.clear();
    while (auto outcome = co_await waiters.next()) {
      if (!*outcome || !**outcome) continue;
      const udp::endpoint m = ***outcome;
      if (m.address().is_v4() && m.port() != 0 && is_public_wan_ipv4(m.address().to_v4())) mappings.push_back(m);
    }
  }
  (void)stun_pending_.with([](std::deque<StunPending>& list) {
    std::erase_if(list, [](const StunPending& p) { return p.waiter.expired(); });
  });
  if (mappings.empty()) co_return store({});
  co_return store(wan_addrs_from_mappings(mappings));
}

asio::awaitable<void> HostUdpMux::wan_refresh_loop(std::weak_ptr<HostUdpMux> weak) {
  while (true) {
    {
      auto self = weak.lock();
      if (!self || !co_await self->sleep_unless_stopped(22s)) co_return;
    }
    auto self = weak.lock();
    if (!self || self->stopped_) co_return;
    (void)co_await self->discover_live_wan_udp_addrs(95ms, true);
  }
}

std::optional<asio::ip::address_v4> HostUdpMux::cached_wan_ipv4() const {
  auto r = wan_cache_.read([&](const std::optional<WanCache>& c) -> std::optional<asio::ip::address_v4> {
    if (!c || clock().now() - c->stored_at >= 180s) return std::nullopt;
    for (std::string_view t : c->addrs) {
      if (t.starts_with("udp://")) t.remove_prefix(6);
      auto ep = parse_socket_addr(t);
      if (ep && ep->address().is_v4() && is_public_wan_ipv4(ep->address().to_v4())) return ep->address().to_v4();
    }
    return std::nullopt;
  });
  return r ? *r : std::nullopt;
}

asio::awaitable<std::vector<std::string>> active_host_discover_wan_udp_addrs(std::chrono::milliseconds timeout,
                                                                             bool live, ActiveMuxSlot& slot) {
  auto mux = slot.get();
  if (!mux) co_return std::vector<std::string>{};
  co_return co_await mux->discover_live_wan_udp_addrs(timeout, live);
}

std::optional<asio::ip::address_v4> cached_host_wan_ipv4(ActiveMuxSlot& slot) {
  auto mux = slot.get();
  return mux ? mux->cached_wan_ipv4() : std::nullopt;
}

}  // namespace wevi_zivara::udp_fast
