#include "zivara/cloud/connect/race.hpp"

#include <mutex>

#include <fmt/format.h>

#include "proto/diag/diag.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/connect/event_hub.hpp"
#include "zivara/cloud/connect/relay_fallback.hpp"
#include "zivara/cloud/relay/public_wan_ipv4s.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::cloud {
namespace {

using wevi_proto::diag::DiagLevel;
using wevi_proto::diag::record_diag;
constexpr std::string_view kCategory = "net.connect";

std::mutex& relay_stage_mutex() {
  static std::mutex m;
  return m;
}
RelayStage& relay_stage_slot() {
  static RelayStage stage;
  return stage;
}

asio::awaitable<StageResult> unavailable_relay(RelayStageInputs) {
  co_return StageResult(std::unexpect, std::string(kRelayUnavailable));
}

bool race_non_blank(const std::optional<std::string>& s) {
  return s && !wevi_proto::unicode::trim_white_space(*s).empty();
}

std::string trimmed_id(std::string_view s) { return std::string(wevi_proto::unicode::trim_white_space(s)); }

// One outcome of the race's hub: a stage's result, or a timer.
struct RaceEvent {
  StageResult stage = StageResult(std::unexpect, std::string());
};

asio::awaitable<RaceEvent> stage_task(asio::awaitable<StageResult> stage) {
  auto r = co_await std::move(stage);
  co_return RaceEvent{std::move(r)};
}
asio::awaitable<RaceEvent> timer_task(std::chrono::milliseconds d) {
  co_await rt::sleep_for(d);
  co_return RaceEvent{};
}

}  // namespace

void register_relay_stage(RelayStage stage) {
  std::lock_guard lock(relay_stage_mutex());
  relay_stage_slot() = std::move(stage);
}

RelayStage registered_relay_stage() {
  std::lock_guard lock(relay_stage_mutex());
  if (relay_stage_slot()) return relay_stage_slot();
  return unavailable_relay;
}

SmartConnectEnv SmartConnectEnv::production() {
  SmartConnectEnv env;
  env.local_net = [](const CloudClient* cloud) {
    LocalNetView v;
    v.profile = net_profile::active_network_profile();
    v.my_lan_addrs = ifaces::detect_local_lan_ips(0);
    for (const auto& ip : collect_local_known_public_wan_ipv4s(cloud)) v.my_public_ipv4s.push_back(ip.to_bytes());
    if (v.profile.enable_udp_hole_punch || v.profile.enable_tcp_simul_open)
      v.udp_open = preflight::execute_udp_preflight().status == preflight::UdpPreflightStatus::Ok;
    v.physical_route = [](const ws::Ipv4Bytes& a) { return ifaces::find_local_physical_lan_bind_v4(a).has_value(); };
    v.virtual_route = [](const ws::Ipv4Bytes& a) { return ifaces::find_local_virtual_nic_bind_v4(a).has_value(); };
    return v;
  };
  env.direct = DirectStageEnv::production();
  env.relay = [](RelayStageInputs in) { return connect_via_relay_paths_probe(std::move(in)); };
  return env;
}

asio::awaitable<RaceResult> smart_connect_mesh_node_internal_unboxed(const SmartConnectInputs& in) {
  const auto& node = in.target;
  const std::string target_id = node.device_id;
  if (const auto me = trimmed_id(in.controller_device_id); !me.empty() && me == trimmed_id(node.device_id))
    co_return RaceResult(std::unexpect, std::string(kSelfConnection));

  const bool pin_given = race_non_blank(in.security_pin);
  const bool cloud_session = in.cloud && race_non_blank(in.access_token);
  const LocalNetView net = in.env.local_net(in.cloud);
  const bool relay_allowed = !in.silent && (in.self_hosted_relay || cloud_session);
  const CandidatePlan plan = plan_candidates(node, net);
  record_diag(DiagLevel::Info, kCategory,
              fmt::format("smart_connect start target={} locality={} same_lan={} lan_cands={} wan_cands={} my_lan={}",
                          target_id, locality_name(plan.locality), plan.same_lan, plan.lan_candidates.size(),
                          plan.wan_candidates.size(), list_form(net.my_lan_addrs)));

  DirectStageInputs d;
  d.lan_candidates = plan.lan_candidates;
  d.wan_candidates = plan.wan_candidates;
  d.node_lan_addrs = node.lan_addrs;
  d.target_device_id = target_id;
  d.controller_device_id = in.controller_device_id;
  d.controller_device_name = in.controller_device_name;
  d.controller_os = in.controller_os;
  d.security_pin = in.security_pin;
  d.trust_this_device = in.trust_this_device;
  d.access_token = in.access_token;
  d.scope_id = in.scope_id;
  if (in.cloud) d.cloud = std::make_shared<const CloudClient>(in.cloud->clone());
  d.lan_probe_timeout = std::chrono::milliseconds(net.profile.lan_probe_timeout_ms);
  d.wan_probe_timeout = std::chrono::milliseconds(net.profile.wan_probe_timeout_ms);
  d.stun_timeout = std::chrono::milliseconds(net.profile.stun_timeout_ms);
  d.pin_given = pin_given;
  d.same_lan = plan.same_lan;
  d.lan_route_known = plan.lan_route_known;
  d.cloud_session = cloud_session;
  d.udp_open = net.udp_open;
  d.ipv6_enabled = net.profile.enable_ipv6_direct;
  d.context = in.context;
  const std::size_t lan_count = d.lan_candidates.size();

  auto finish = [&](ProbeStageAbortGuard g, TransportPathKind kind) {
    return finish_probe_stage_for_mode(std::move(g), in.silent, kind);
  };

  if (!relay_allowed) {
    auto r = co_await run_direct_stage(std::move(d), in.env.direct);
    if (!r) co_return RaceResult(std::unexpect, std::move(r.error()));
    co_return co_await finish(std::move(r->guard), TransportPathKind::DirectP2p);
  }

  const RaceTimes times = race_times(plan, net, pin_given, cloud_session);
  RelayStageInputs rin;
  rin.security_pin = in.security_pin;
  rin.trust_this_device = in.trust_this_device;
  rin.controller_device_id = in.controller_device_id;
  rin.controller_device_name = in.controller_device_name;
  rin.controller_os = in.controller_os;
  rin.target_device_id = target_id;
  if (in.cloud) rin.cloud = std::make_shared<const CloudClient>(in.cloud->clone());
  rin.access_token = in.access_token;
  rin.scope_id = in.scope_id;
  if (in.self_hosted_relay) rin.self_hosted_relay = *in.self_hosted_relay;
  rin.preferred_official_relay_node_id = in.preferred_official_relay_node_id;
  rin.context = in.context;
  const RelayStage relay = in.env.relay ? in.env.relay : registered_relay_stage();

  using Id = EventHub<RaceEvent>::Id;
  std::optional<ProbeStageAbortGuard> winner;
  TransportPathKind winner_kind = TransportPathKind::DirectP2p;
  {
    EventHub<RaceEvent> hub(co_await asio::this_coro::executor);
    const Id direct_id = hub.spawn(stage_task(run_direct_stage(std::move(d), in.env.direct)));
    std::optional<Id> relay_id;
    // The outcome of `id`, or none when the race's own wait was cancelled.
    auto take = [&]() -> asio::awaitable<std::optional<std::pair<Id, StageResult>>> {
      auto n = co_await hub.next();
      if (!n) co_return std::nullopt;
      StageResult r = n->second ? std::move(n->second->stage) : StageResult(std::unexpect, std::string());
      co_return std::optional<std::pair<Id, StageResult>>(std::in_place, n->first, std::move(r));
    };
    const auto cancelled = RaceResult(std::unexpect, std::string(client::text::kCancelled));

    // Head start: the direct stage alone.
    bool relay_alone = false;
    std::string direct_error;  // the race's error when the relay is unavailable
    if (times.head_start.count() > 0) {
      const Id head = hub.spawn(timer_task(times.head_start));
      auto ev = co_await take();
      if (!ev) co_return cancelled;
      if (ev->first == direct_id) {
        hub.cancel(head);
        if (ev->second) co_return co_await finish(std::move(ev->second->guard), TransportPathKind::DirectP2p);
        if (is_terminal_host_auth_error(ev->second.error())) co_return RaceResult(std::unexpect, ev->second.error());
        direct_error = std::move(ev->second.error());
        relay_alone = true;
      }
    }
    relay_id = hub.spawn(stage_task(relay(std::move(rin))));

    std::optional<std::string> relay_error;
    while (!winner && !relay_alone && !relay_error) {
      auto ev = co_await take();
      if (!ev) co_return cancelled;
      auto& r = ev->second;
      if (ev->first == direct_id) {
        if (r) {
          record_diag(DiagLevel::Info, kCategory,
                      fmt::format("smart_connect winner={} target={} rtt={}ms", path_kind_name(r->kind), target_id,
                                  r->guard.rtt_ms()));
          winner.emplace(std::move(r->guard));
          winner_kind = TransportPathKind::DirectP2p;
        } else if (is_terminal_host_auth_error(r.error())) {
          co_return RaceResult(std::unexpect, r.error());
        } else {
          if (plan.same_lan)
            record_diag(DiagLevel::Warn, kCategory,
                        fmt::format("LAN direct failed for target={} (lan_cands={}): {}; falling back to relay",
                                    target_id, lan_count, r.error()));
          direct_error = std::move(r.error());
          relay_alone = true;
        }
      } else if (ev->first == *relay_id) {
        if (!r) {
          if (is_terminal_host_auth_error(r.error())) co_return RaceResult(std::unexpect, r.error());
          relay_error = r.error();
          break;
        }
        // Tie-break: the direct stage may still replace the relay.
        ProbeStageAbortGuard held = std::move(r->guard);
        const TransportPathKind relay_kind = r->kind;
        bool direct_won = false;
        if (times.tiebreak.count() > 0) {
          const Id window = hub.spawn(timer_task(times.tiebreak));
          auto tie = co_await take();
          if (!tie) co_return cancelled;
          if (tie->first == direct_id && tie->second) {
            hub.cancel(window);
            record_diag(
                DiagLevel::Info, kCategory,
                fmt::format("smart_connect tiebreak_winner={} target={} rtt={}ms",
                            path_kind_name(TransportPathKind::DirectP2p), target_id, tie->second->guard.rtt_ms()));
            winner.emplace(std::move(tie->second->guard));
            winner_kind = TransportPathKind::DirectP2p;
            direct_won = true;
          }
        }
        if (!direct_won) {
          if (plan.same_lan)
            record_diag(DiagLevel::Warn, kCategory,
                        fmt::format("smart_connect used {} instead of LAN for target={} rtt={}ms",
                                    path_kind_name(relay_kind), target_id, held.rtt_ms()));
          else
            record_diag(DiagLevel::Info, kCategory,
                        fmt::format("smart_connect winner={} target={} rtt={}ms", path_kind_name(relay_kind), target_id,
                                    held.rtt_ms()));
          winner.emplace(std::move(held));
          winner_kind = relay_kind;
        }
      }
    }

    if (!winner && relay_alone) {
      auto ev = co_await take();
      if (!ev) co_return cancelled;
      if (!ev->second)
        co_return RaceResult(std::unexpect, ev->second.error() == kRelayUnavailable ? std::move(direct_error)
                                                                                    : std::move(ev->second.error()));
      winner.emplace(std::move(ev->second->guard));
      winner_kind = ev->second->kind;
    }
    if (!winner && relay_error) {
      // Direct alone: its success wins; its failure leaves the relay's error.
      auto ev = co_await take();
      if (!ev) co_return cancelled;
      if (ev->second) {
        winner.emplace(std::move(ev->second->guard));
        winner_kind = TransportPathKind::DirectP2p;
      } else if (*relay_error == kRelayUnavailable) {
        co_return RaceResult(std::unexpect, std::move(ev->second.error()));
      } else {
        record_diag(DiagLevel::Error, kCategory,
                    fmt::format("smart_connect failed for target={}: {}", target_id, *relay_error));
        co_return RaceResult(std::unexpect, std::move(*relay_error));
      }
    }
    // Leaving the scope drops the hub: every losing stage is cancelled and closed.
  }
  co_return co_await finish(std::move(*winner), winner_kind);
}

}  // namespace wevi_zivara::cloud
