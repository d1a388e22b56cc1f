#include "zivara/cloud/agent/relay_open_handling.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "proto/diag/trace.hpp"
#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"
#include "zivara/cloud/agent/host_signal_state.hpp"
#include "zivara/cloud/agent/receipts.hpp"
#include "zivara/cloud/agent/signal_session.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_zivara::cloud {

namespace {

void warn_refused_target(std::string_view relay_ws_url, bool is_self_hosted) {
  const std::string url = relay_url_for_log(relay_ws_url);
  wevi_proto::diag::trace_event(wevi_proto::diag::TraceLevel::Warn, "wevi_zivara::cloud",
                                {{"message", "blocked untrusted or SSRF RelayOpen target from signaling channel"},
                                 {"relay_ws_url", url},
                                 {"is_self_hosted", is_self_hosted ? "true" : "false", false}});
}

}  // namespace

std::string host_relay_url(std::string_view relay_ws_url, std::string_view host_token) {
  std::string url(relay_ws_url);
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "role=host&token=";
  url += wevi_proto::url::percent_encode(host_token);
  return url;
}

std::string relay_url_for_log(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    out += part.starts_with("token=") ? std::string_view("token=<redacted>") : part;
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

RelayAdmissionStores agent_relay_admission_stores(const AgentShared& agent) {
  const auto& env = agent.config.env;
  return {env.relay_certs, env.self_hosted, env.key_pin, env.clock};
}

void handle_relay_open(const wevi_proto::cloud::signal::RelayOpen& m, AgentShared& agent, SessionState& session,
                       const asio::any_io_executor& tasks) {
  const auto& config = agent.config;
  auto& limits = session.host_limits;
  const auto now = agent.clock().now();
  const bool rate_ok = limits.relay_opens.has_room(now);
  const std::string_view token = wevi_proto::unicode::trim_white_space(m.host_token.value);
  const bool token_ok = !token.empty() && m.host_token.value.size() <= kMaxHostTokenBytes;
  const bool loopback_cloud = is_loopback_cloud_base(config.base);
  if (!is_relay_open_target_allowed(session.base_in_use, m.relay_ws_url, m.is_self_hosted, m.relay_cert, loopback_cloud,
                                    agent_relay_admission_stores(agent))) {
    warn_refused_target(m.relay_ws_url, m.is_self_hosted);
    return;
  }
  if (!token_ok) return;
  // Already joined: ignored before the window, so that a replay uses none of it.
  if (agent.served_relay_opens.contains(m.session_id, token, now)) return;
  if (!rate_ok || !config.backend) return;
  auto permit = limits.relay_permits.try_take();
  if (!permit) return;
  limits.relay_opens.note(now);
  agent.served_relay_opens.note(m.session_id, std::string(token), now);

  HostRelaySession s;
  s.relay_url = host_relay_url(m.relay_ws_url, token);
  if (!loopback_cloud && !m.is_self_hosted) ws::mark_public_wan_relay_target(s.relay_url);
  s.receipts = relay_receipt_context(session.base_in_use, config.access_token, m.session_id, m.is_self_hosted);
  s.backend = config.backend;
  s.server_options.dial_env = config.env.ws_env();
  s.permit = std::move(permit);
  asio::co_spawn(tasks, run_host_relay_session(std::move(s)), asio::detached);
}

}  // namespace wevi_zivara::cloud
