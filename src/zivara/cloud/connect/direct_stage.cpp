#include "zivara/cloud/connect/direct_stage.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <asio/steady_timer.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/connect/candidate_rank.hpp"
#include "zivara/cloud/connect/event_hub.hpp"
#include "zivara/discovery/probe.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::cloud {
namespace {

using ProbeOutcome = std::expected<client::WrpProbeStage, std::string>;

struct DirectEvent {
  std::optional<std::expected<ProbeStageAbortGuard, std::string>> probe;  // none: timed out
  std::optional<std::string> instant;
  HolePunchResult punched;
};

bool is_cross_account(std::string_view e) {
  return e.find("cross-account") != std::string_view::npos || e.find("cross_account") != std::string_view::npos;
}

// A probe ends at its limit, which the stage brings forward for a probe that
// makes way. Its event arrives once the probe has unwound: its connection is
// closed by then.
asio::awaitable<DirectEvent> probe_task(DirectStageEnv::ProbeFn probe, client::ConnectArgs args,
                                        client::ConnectContext ctx, std::shared_ptr<asio::steady_timer> limit) {
  using namespace wevi_zivara::rt::race_operators;
  auto r = co_await (probe(std::move(args), std::move(ctx)) || limit->async_wait(rt::kAsTuple));
  DirectEvent ev;
  if (r.index() != 0) co_return ev;  // timed out, or made way
  auto& outcome = std::get<0>(r);
  if (outcome)
    ev.probe.emplace(ProbeStageAbortGuard(std::move(*outcome)));
  else
    ev.probe.emplace(std::unexpect, std::move(outcome.error()));
  co_return ev;
}

asio::awaitable<DirectEvent> stagger_task(std::chrono::milliseconds d) {
  co_await rt::sleep_for(d);
  co_return DirectEvent{};
}

asio::awaitable<DirectEvent> instant_task(DirectStageEnv::InstantFn f, std::string id, std::vector<std::string> addrs) {
  DirectEvent ev;
  ev.instant = co_await f(std::move(id), std::move(addrs), kInstantLanProbeMs);
  co_return ev;
}

asio::awaitable<DirectEvent> punch_task(DirectStageEnv::PunchFn f, HolePunchInputs in) {
  DirectEvent ev;
  ev.punched = co_await f(std::move(in));
  co_return ev;
}

}  // namespace

std::chrono::milliseconds probe_timeout_for(std::string_view address, std::chrono::milliseconds lan,
                                            std::chrono::milliseconds wan) {
  auto sa = parse_socket_addr(address);
  const auto* a = sa ? std::get_if<ws::Ipv4Bytes>(&sa->ip) : nullptr;
  if (a && (is_loopback_v4(*a) || ws::is_private_lan_ipv4(*a)) && !is_shared_space_v4(*a)) return lan;
  return wan;
}

DirectStageEnv DirectStageEnv::production() {
  DirectStageEnv env;
  env.probe = [](client::ConnectArgs a, client::ConnectContext c) {
    return client::connect_probe_with_account(std::move(a), std::move(c));
  };
  env.instant_lan_probe = [](std::string id, std::vector<std::string> addrs, std::uint64_t ms) {
    return discovery::probe_lan_peer_instant(std::move(id), std::move(addrs), ms);
  };
  env.punch_step = [](HolePunchInputs in) { return run_hole_punch_step(std::move(in)); };
  return env;
}

asio::awaitable<StageResult> run_direct_stage(DirectStageInputs in, DirectStageEnv env) {
  const auto ex = co_await asio::this_coro::executor;
  EventHub<DirectEvent> hub(ex);
  const std::string target{wevi_proto::unicode::trim_white_space(in.target_device_id)};
  std::set<std::string> seen;
  struct Running {
    std::string addr;
    std::shared_ptr<asio::steady_timer> limit;
  };
  std::map<EventHub<DirectEvent>::Id, Running> probes;
  std::deque<std::string> queue;
  std::optional<std::string> kept_error;
  std::optional<EventHub<DirectEvent>::Id> stagger_id, instant_id, punch_id;
  bool stagger_done = false;
  const bool punch_allowed = in.cloud_session && in.udp_open;

  auto spawn_probe = [&](std::string addr) {
    client::ConnectArgs args;
    args.address = addr;
    args.client_name = in.controller_device_name;
    args.client_platform = in.controller_os;
    args.security_pin = in.security_pin;
    args.trust_this_device = in.trust_this_device;
    args.account_token = in.access_token;
    args.account_user_id = in.scope_id;
    client::ConnectContext ctx = in.context;
    ctx.expected_host_id.reset();
    auto limit =
        std::make_shared<asio::steady_timer>(ex, probe_timeout_for(addr, in.lan_probe_timeout, in.wan_probe_timeout));
    probes.emplace(hub.spawn(probe_task(env.probe, std::move(args), std::move(ctx), limit)),
                   Running{std::move(addr), limit});
  };
  auto schedule = [&](const std::string& addr) {
    if (in.pin_given && !probes.empty())
      queue.push_back(addr);
    else
      spawn_probe(addr);
  };
  auto add = [&](const std::string& addr) {
    if (addr.empty() || (addr.size() >= 2 && addr.ends_with(":0"))) return;
    if (seen.insert(addr).second) schedule(addr);
  };
  auto start_punch = [&] {
    if (!punch_allowed || punch_id) return;
    HolePunchInputs p;
    if (in.cloud) p.cloud.emplace(in.cloud->clone());
    p.access_token = in.access_token;
    p.controller_device_id = in.controller_device_id;
    p.target_device_id = in.target_device_id;
    p.stun_timeout = in.stun_timeout;
    p.advertise_ipv6_lan = in.ipv6_enabled;
    punch_id = hub.spawn(punch_task(env.punch_step, std::move(p)));
  };
  auto fire_stagger = [&] {
    stagger_done = true;
    if (stagger_id) hub.cancel(*stagger_id);
    stagger_id.reset();
    for (const auto& w : in.wan_candidates) add(w);
    start_punch();
  };

  for (const auto& l : in.lan_candidates) add(l);
  if (!target.empty() && (in.same_lan || in.lan_route_known || in.wan_candidates.empty()))
    instant_id = hub.spawn(instant_task(env.instant_lan_probe, in.target_device_id, in.node_lan_addrs));
  if (in.same_lan)
    stagger_id = hub.spawn(stagger_task(kWanStagger));
  else
    fire_stagger();

  for (;;) {
    while (!(in.pin_given && !probes.empty()) && !queue.empty()) {
      auto front = std::move(queue.front());
      queue.pop_front();
      spawn_probe(std::move(front));
    }
    if (!stagger_done && probes.empty() && queue.empty() && !instant_id) fire_stagger();
    if (stagger_done && !instant_id && !punch_id && probes.empty() && queue.empty())
      co_return StageResult(std::unexpect, kept_error.value_or(std::string(kDirectUnreachable)));

    auto next = co_await hub.next();
    if (!next) co_return StageResult(std::unexpect, kept_error.value_or(std::string(kDirectUnreachable)));
    auto& [id, outcome] = *next;
    if (probes.erase(id)) {
      if (!outcome || !outcome->probe) continue;  // task failed or timed out
      auto& r = *outcome->probe;
      if (r) {
        if (!target.empty() && r->host_id() != target) continue;  // another host: its guard closes it
        co_return StageResult(StageWin{std::move(*r), TransportPathKind::DirectP2p});
      }
      if (!is_terminal_host_auth_error(r.error())) continue;
      if (is_cross_account(r.error())) {
        if (!kept_error) kept_error = std::move(r.error());
        continue;
      }
      co_return StageResult(std::unexpect, std::move(r.error()));
    }
    if (stagger_id && id == *stagger_id) {
      stagger_id.reset();
      fire_stagger();
    } else if (instant_id && id == *instant_id) {
      instant_id.reset();
      if (outcome && outcome->instant) add(*outcome->instant);
    } else if (punch_id && id == *punch_id) {
      punch_id.reset();
      if (!outcome) continue;
      // The address the punched socket was stashed for is probed next, from
      // that socket, whose mapping the host's router now lets through (once
      // more if it had been probed already). A probe of it still running left
      // from a fresh socket, whose datagrams that router drops: it ends now.
      // Off the host's LAN, with a PIN, the probe running then (an address
      // that had its turn before the punch was back, typically the host's
      // own LAN address, which does not answer from here) makes way as well
      // and goes again right after it; the punched one starts once it has
      // ended, so the host still sees one attempt at a time. On its LAN the
      // LAN addresses keep their turn.
      const bool others_make_way = in.pin_given && !in.same_lan;
      if (const auto& stashed = outcome->punched.stashed_for) {
        std::vector<std::string> made_way;
        for (auto& [probe_id, p] : probes) {
          if (p.addr != *stashed && !others_make_way) continue;
          p.limit->expires_at(asio::steady_timer::time_point::min());
          if (p.addr != *stashed) made_way.push_back(p.addr);
        }
        std::erase(queue, *stashed);
        queue.insert(queue.begin(), made_way.begin(), made_way.end());
        queue.push_front(*stashed);
        seen.insert(*stashed);
      }
      for (const auto& a : outcome->punched.host_addrs) add(a);
    }
  }
}

}  // namespace wevi_zivara::cloud
