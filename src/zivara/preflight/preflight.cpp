#include "zivara/preflight/preflight.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "zivara/net_profile/cache.hpp"
#include "zivara/portmap/addr.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::preflight {

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kPreflightLife = 90s;
constexpr auto kStunHitLife = 45s;
constexpr auto kStunMissLife = 6s;
constexpr auto kPublicIpv4Life = 180s;

// Whole seconds of age below `life`; an entry from the future is fresh.
bool fresh(rt::MonoTime stored, rt::MonoTime now, std::chrono::seconds life) {
  return stored > now || std::chrono::duration_cast<std::chrono::seconds>(now - stored) < life;
}

template <class D>
D clamp_d(D v, D lo, D hi) {
  return std::min(std::max(v, lo), hi);
}

// The result cell of a flight: pending until `done`.
struct FlightCell {
  bool done = false;
  std::optional<udp::endpoint> addr;
};

struct Flight {
  std::uint64_t id;
  rt::WatchReceiver<FlightCell> subscription;
};

struct StunEntry {
  std::optional<udp::endpoint> result;
  rt::MonoTime stored;
};

}  // namespace

struct Preflight::State {
  explicit State(PreflightEnv e) : env(std::move(e)) {}
  PreflightEnv env;
  rt::SharedGuarded<std::optional<std::pair<UdpPreflightReport, rt::MonoTime>>> preflight_cache{"PREFLIGHT_CACHE"};
  rt::SharedGuarded<std::optional<StunEntry>> stun_cache{"STUN_CACHE"};
  StunDnsCache dns_cache;
  rt::Guarded<std::optional<Flight>> singleflight{"STUN_SINGLEFLIGHT"};
  std::atomic<std::uint64_t> flight_seq{1};

  void store_stun(std::optional<udp::endpoint> result) {
    auto now = env.clock->now();
    (void)stun_cache.with([&](std::optional<StunEntry>& e) { e = StunEntry{result, now}; });
  }
  StunClientEnv client_env() { return {&dns_cache, env.clock, env.resolve}; }
};

namespace {

using State = Preflight::State;

// Owns the sending side of a flight's cell. Publishing happens once: through
// complete(), or as "done without an address" when dropped unfinished (the
// runtime dropped the task).
class StunSingleflightGuard {
 public:
  StunSingleflightGuard(std::shared_ptr<State> state, std::uint64_t id, rt::WatchSender<FlightCell> sender)
      : state_(std::move(state)), id_(id), sender_(std::move(sender)) {}
  StunSingleflightGuard(StunSingleflightGuard&& o) noexcept
      : state_(std::move(o.state_)), id_(o.id_), sender_(std::move(o.sender_)) {
    o.sender_.reset();
  }
  StunSingleflightGuard& operator=(StunSingleflightGuard&&) = delete;
  ~StunSingleflightGuard() { finish(std::nullopt); }

  static void complete(StunSingleflightGuard guard, std::optional<udp::endpoint> result) {
    guard.finish(std::move(result));
  }

 private:
  void finish(std::optional<udp::endpoint> result) {
    if (!sender_) return;
    // A newer flight (after an invalidation) keeps its registration.
    (void)state_->singleflight.with([&](std::optional<Flight>& f) {
      if (f && f->id == id_) f.reset();
    });
    auto sender = std::move(*sender_);
    sender_.reset();
    sender.send(FlightCell{true, std::move(result)});
  }  // the sender goes here: the cell closes and every subscriber wakes

  std::shared_ptr<State> state_;
  std::uint64_t id_;
  std::optional<rt::WatchSender<FlightCell>> sender_;
};

asio::awaitable<void> flight_task(std::shared_ptr<State> state, Duration probe_timeout,
                                  std::shared_ptr<const std::vector<std::string>> servers,
                                  StunSingleflightGuard guard) {
  // Calls with by-value arguments stay out of co_await expressions (g++ 12
  // destroys those arguments twice).
  auto probing = run_stun_probe_once(probe_timeout, servers, state->client_env());
  auto result = co_await std::move(probing);
  state->store_stun(result);
  StunSingleflightGuard::complete(std::move(guard), result);
}

asio::awaitable<std::optional<udp::endpoint>> wait_for_cell(rt::WatchReceiver<FlightCell> rx) {
  for (;;) {
    FlightCell c = rx.borrow();
    if (c.done) co_return c.addr;
    const bool alive = co_await rx.changed();  // a statement: see until_stopped in discovery
    if (!alive) {
      c = rx.borrow();
      co_return c.done ? c.addr : std::nullopt;
    }
  }
}

}  // namespace

StunTimes stun_times(std::uint32_t stun_timeout_ms, Duration wait_cap) {
  const Duration t = clamp_d<Duration>(std::chrono::milliseconds(stun_timeout_ms), 60ms, 1500ms);
  const Duration wait = wait_cap == Duration::zero() ? t : std::min(wait_cap, std::max<Duration>(t, 120ms));
  return {std::max<Duration>(t, 140ms), wait};
}

PreflightEnv PreflightEnv::production() {
  PreflightEnv env;
  env.clock = &rt::system_clock();
  env.profile = [] { return net_profile::active_network_profile(); };
  env.self_test = [] { return run_udp_preflight_uncached(); };
  env.resolve = system_stun_resolve();
  return env;
}

Preflight::Preflight(PreflightEnv env) : state_(std::make_shared<State>(std::move(env))) {}
Preflight::~Preflight() = default;

StunClientEnv Preflight::stun_client_env() { return state_->client_env(); }

UdpPreflightReport Preflight::execute_udp_preflight() {
  const auto now = state_->env.clock->now();
  auto hit = state_->preflight_cache.read([&](const auto& e) -> std::optional<UdpPreflightReport> {
    if (e && fresh(e->second, now, kPreflightLife)) return e->first;
    return std::nullopt;
  });
  if (hit && *hit) return **hit;
  UdpPreflightReport report = state_->env.self_test();
  const auto stored = state_->env.clock->now();
  (void)state_->preflight_cache.with([&](auto& e) { e = std::make_pair(report, stored); });
  return report;
}

void Preflight::invalidate_udp_preflight_cache() {
  (void)state_->preflight_cache.with([](auto& e) { e.reset(); });
  (void)state_->stun_cache.with([](auto& e) { e.reset(); });
  state_->dns_cache.clear();
  (void)state_->singleflight.with([](auto& f) { f.reset(); });
}

asio::awaitable<std::optional<udp::endpoint>> Preflight::discover_stun_mapped_addr(Duration wait_cap) {
  const auto profile = state_->env.profile();
  if (!profile.enable_stun_discovery) co_return std::nullopt;
  if (execute_udp_preflight().status != UdpPreflightStatus::Ok) co_return std::nullopt;
  const auto times = stun_times(profile.stun_timeout_ms, wait_cap);
  auto shared = execute_stun_singleflight_with(times.probe_timeout, times.wait, profile.stun_servers);
  co_return co_await std::move(shared);
}

asio::awaitable<std::optional<udp::endpoint>> Preflight::execute_stun_singleflight_with(
    Duration probe_timeout, Duration wait, std::vector<std::string> servers) {
  auto state = state_;
  const auto now = state->env.clock->now();
  auto reuse = state->stun_cache.read([&](const std::optional<StunEntry>& e) -> std::optional<StunEntry> {
    if (!e) return std::nullopt;
    if (!fresh(e->stored, now, e->result ? kStunHitLife : kStunMissLife)) return std::nullopt;
    return e;
  });
  if (reuse && *reuse) co_return (*reuse)->result;

  std::optional<rt::WatchReceiver<FlightCell>> mine;
  std::optional<StunSingleflightGuard> start;
  auto join_or_start = [&](std::optional<Flight>* registered) {
    if (registered && *registered) {
      mine.emplace((*registered)->subscription);
      return;
    }
    const std::uint64_t id = state->flight_seq.fetch_add(1);
    auto [tx, rx] = rt::make_watch(FlightCell{});
    if (registered) *registered = Flight{id, rx};
    mine.emplace(rx);
    start.emplace(state, id, std::move(tx));
  };
  if (!state->singleflight.with([&](std::optional<Flight>& f) { join_or_start(&f); })) {
    // A poisoned registry: this caller probes on its own.
    join_or_start(nullptr);
  }
  if (start) {
    auto shared_servers = std::make_shared<const std::vector<std::string>>(std::move(servers));
    asio::co_spawn(co_await asio::this_coro::executor,
                   flight_task(state, probe_timeout, std::move(shared_servers), std::move(*start)), asio::detached);
    start.reset();
  }
  auto waiting = wait_for_cell(std::move(*mine));
  auto r = co_await rt::with_timeout(std::move(waiting), wait);
  co_return r ? *r : std::nullopt;
}

asio::awaitable<std::optional<udp::endpoint>> Preflight::discover_stun_on_udp_socket(udp::socket& socket,
                                                                                     Duration wait) {
  auto state = state_;
  const auto profile = state->env.profile();
  if (!profile.enable_stun_discovery) co_return std::nullopt;
  if (execute_udp_preflight().status != UdpPreflightStatus::Ok) co_return std::nullopt;
  auto querying =
      query_stun_servers(socket, profile.stun_servers, state->client_env(), clamp_d<Duration>(wait, 55ms, 350ms));
  auto addr = co_await std::move(querying);
  if (addr && addr->address().is_v4() && portmap::is_routable_wan_ipv4(addr->address().to_v4().to_bytes())) {
    state->store_stun(addr);
  }
  co_return addr;
}

std::optional<asio::ip::address_v4> Preflight::cached_stun_public_ipv4() {
  const auto now = state_->env.clock->now();
  auto r = state_->stun_cache.read([&](const std::optional<StunEntry>& e) -> std::optional<asio::ip::address_v4> {
    if (!e || !e->result || !fresh(e->stored, now, kPublicIpv4Life)) return std::nullopt;
    const auto ip = e->result->address();
    if (!ip.is_v4() || !portmap::is_routable_wan_ipv4(ip.to_v4().to_bytes())) return std::nullopt;
    return ip.to_v4();
  });
  return r ? *r : std::nullopt;
}

Preflight& process_preflight() {
  static auto* p = new Preflight(PreflightEnv::production());
  return *p;
}

UdpPreflightReport execute_udp_preflight() { return process_preflight().execute_udp_preflight(); }
void invalidate_udp_preflight_cache() { process_preflight().invalidate_udp_preflight_cache(); }

}  // namespace wevi_zivara::preflight
