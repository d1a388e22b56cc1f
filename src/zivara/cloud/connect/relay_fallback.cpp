#include "zivara/cloud/connect/relay_fallback.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/diag/trace.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/cloud/connect/candidate_rank.hpp"
#include "zivara/cloud/relay/redact.hpp"
#include "zivara/cloud/relay/relay_rtt_probe.hpp"
#include "zivara/cloud/relay/relay_session.hpp"
#include "zivara/cloud/relay/relay_ticket_check.hpp"
#include "zivara/cloud/relay/relay_warmup.hpp"
#include "zivara/cloud/relay/self_hosted_attempt.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_zivara::cloud {

namespace {

using wevi_proto::unicode::trim_white_space;
constexpr std::string_view kControllerRole = "controller";

void warn(std::initializer_list<wevi_proto::diag::TraceField> fields) {
  wevi_proto::diag::trace_event(wevi_proto::diag::TraceLevel::Warn, "wevi_zivara::cloud", fields);
}

bool is_excluded(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::optional<std::string> present_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

client::ConnectArgs relay_connect_args(const RelayStageInputs& in, std::string url, TransportPathKind kind) {
  client::ConnectArgs args;
  args.address = std::move(url);
  args.client_name = in.controller_device_name;
  args.client_platform = in.controller_os;
  args.security_pin = in.security_pin;
  args.trust_this_device = in.trust_this_device;
  args.account_token = in.access_token;
  args.account_user_id = in.scope_id;
  args.relay_kind = static_cast<std::uint8_t>(kind);
  return args;
}

SelfHostedRelayAttempt self_hosted_attempt(const RelayStageInputs& in, bool cloud_session) {
  SelfHostedRelayAttempt a;
  a.controller_device_id = in.controller_device_id;
  a.controller_device_name = in.controller_device_name;
  a.controller_os = in.controller_os;
  a.target_device_id = in.target_device_id;
  a.relay = *in.self_hosted_relay;
  if (cloud_session) a.cloud = RelayCloudSession{in.cloud->base_url(), *in.access_token};
  a.scope_id = in.scope_id;
  a.security_pin = in.security_pin;
  a.trust_this_device = in.trust_this_device;
  return a;
}

// The official path: ranking, then the session requests and connects.
asio::awaitable<StageResult> official_relays(const RelayStageInputs& in, const RelayFallbackEnv& env) {
  const CloudClient& cloud = *in.cloud;
  const std::string& token = *in.access_token;
  std::vector<RelayNodeRttProbe> rtts = peek_or_warm_official_relay_rtts(cloud, token, env.measure);
  if (rtts.empty()) {
    auto op = probe_official_relay_rtts_fast(cloud, token, env.measure);  // by-value arguments outside the co_await
    rtts = co_await std::move(op);                                        // (g++ 12)
  }

  const std::optional<std::string> preferred = present_trimmed(in.preferred_official_relay_node_id);
  const int limit = preferred ? 1 : 3;
  const bool guarded = !is_cloud_base_on_this_machine(cloud.base_url());
  OfficialRelayTicketCheck certs(cloud, token, env.measure.certs);
  std::vector<std::string> excluded;
  std::optional<std::string> next_candidate;
  std::string last_error;
  for (int attempt = 0; attempt < limit; ++attempt) {
    RelaySessionHints hints;
    hints.target_device_id = in.target_device_id;
    hints.controller_device_id = in.controller_device_id;
    hints.controller_device_name = in.controller_device_name;
    hints.controller_os = in.controller_os;
    hints.preferred_relay_node_id = preferred ? preferred : next_candidate;
    hints.node_rtts = rtts;
    hints.exclude_node_ids = excluded;
    auto request = open_relay_session_smart_with_controller(cloud, token, hints);
    auto ticket = co_await std::move(request);
    if (!ticket) co_return StageResult(std::unexpect, std::move(ticket.error()));

    next_candidate.reset();
    if (!ticket->standby_candidates.empty()) {
      for (const auto& c : ticket->standby_candidates)
        if (!is_excluded(excluded, c.node_id)) {
          next_candidate = c.node_id;
          break;
        }
      cache_standby_official_relay_candidates(cloud.base_url(), ticket->standby_candidates, env.measure);
    }
    const std::string url = ticket->controller_ws_url();
    const std::optional<std::string>& node = ticket->relay_node_id;

    if (guarded) {
      if (is_ssrf_internal_ws_target(url, false)) {
        last_error = std::string(relay_fallback_text::kBlockedTarget);
        if (!node) break;
        warn({{"message", "blocked internal SSRF relay target; failing over to next candidate"}, {"node_id", *node}});
        excluded.push_back(*node);
        continue;
      }
      ws::mark_public_wan_relay_target(url);
    }
    auto check = certs.refusal(*ticket, !guarded);
    if (auto refusal = co_await std::move(check)) {
      last_error = std::move(*refusal);
      if (!node) break;
      warn({{"message", "official relay refused before dialling; failing over to next candidate"},
            {"node_id", *node},
            {"error", last_error}});
      excluded.push_back(*node);
      continue;
    }

    auto meter = ws::get_or_create_relay_byte_meter(ticket->session_id, kControllerRole);
    RelayMeterDropGuard meter_guard(ticket->session_id, std::string(kControllerRole));
    auto op = client::connect_probe_via_relay_with_account(
        relay_connect_args(in, url, TransportPathKind::OfficialRelay), in.context);
    auto stage = co_await std::move(op);
    if (stage) {
      meter_guard.disarm();
      spawn_controller_relay_receipt_reporter(cloud.clone(), token, ticket->session_id, std::move(meter),
                                              env.receipt_period);
      co_return StageWin{ProbeStageAbortGuard(std::move(*stage)), TransportPathKind::OfficialRelay};
    }
    std::string error = redact_relay_token(std::move(stage.error()), ticket->controller_token.value);
    if (is_terminal_host_auth_error(error)) co_return StageResult(std::unexpect, std::move(error));
    last_error = std::move(error);
    if (!node) break;
    warn({{"message", "official relay node connect failed; failing over to next candidate"},
          {"node_id", *node},
          {"error", last_error}});
    excluded.push_back(*node);
  }
  co_return StageResult(std::unexpect, std::move(last_error));
}

}  // namespace

asio::awaitable<StageResult> connect_via_relay_paths_probe(RelayStageInputs in, RelayFallbackEnv env) {
  const auto controller = trim_white_space(in.controller_device_id);
  if (!controller.empty() && controller == trim_white_space(in.target_device_id))
    co_return StageResult(std::unexpect, std::string(kSelfConnection));
  const bool cloud_session = in.cloud && present_trimmed(in.access_token);

  if (in.self_hosted_relay) {
    auto op =
        connect_via_self_hosted_relay(self_hosted_attempt(in, cloud_session), PubkeyCheckEnv::process(), in.context);
    auto attempt = co_await std::move(op);
    if (attempt) co_return StageWin{ProbeStageAbortGuard(std::move(*attempt)), TransportPathKind::SelfHostedRelay};
    // Its room URL carries the relay's access key, percent-encoded.
    std::string error = std::move(attempt.error());
    if (const auto& key = in.self_hosted_relay->access_token) error = redact_relay_key(std::move(error), key->value);
    if (!cloud_session || is_terminal_host_auth_error(error)) co_return StageResult(std::unexpect, std::move(error));
    warn({{"message", "self-hosted relay unavailable; falling back to Official Relay"}, {"error", error}});
  } else if (!cloud_session) {
    co_return StageResult(std::unexpect, std::string(relay_fallback_text::kNothingToTry));
  }
  auto official = official_relays(in, env);
  co_return co_await std::move(official);
}

}  // namespace wevi_zivara::cloud
