#include "zivara/cloud/connect/session_telemetry.hpp"

#include <algorithm>
#include <system_error>

#include <asio/ip/address_v4.hpp>
#include <nlohmann/json.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::cloud {

namespace {

// "a.b.c.d:port" exactly: no blanks, a decimal port of at most 65535.
std::optional<asio::ip::address_v4> parse_ipv4_socket_addr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  const auto ip = text.substr(0, colon);
  if (ip.empty() || !std::all_of(ip.begin(), ip.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return std::nullopt;
  std::error_code ec;
  const auto v4 = asio::ip::make_address_v4(std::string(ip), ec);
  if (ec) return std::nullopt;
  return v4;
}

struct TelemetryTask {
  std::string url;
  HttpClient http;
  std::string token;
  std::string session_id;
  std::string controller_device_id, controller_device_name, controller_os, target_device_id;
  std::string_view peer_kind;
  rt::MonoTime started;
  rt::WatchReceiver<bool> closed;
  P2pTelemetryEnv env;

  // Sends one event and waits for its end, whatever it is.
  asio::awaitable<void> send(std::string_view event) {
    const auto elapsed =
        event == "start" ? 0 : std::chrono::duration_cast<std::chrono::seconds>(env.clock->now() - started).count();
    const nlohmann::json body{{"controllerDeviceId", controller_device_id},
                              {"controllerDeviceName", controller_device_name},
                              {"controllerOs", controller_os},
                              {"durationSecs", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0))},
                              {"event", event},
                              {"peerKind", peer_kind},
                              {"sessionId", session_id},
                              {"targetDeviceId", target_device_id}};
    auto request = cloud_request("POST", url, token, body.dump());
    if (request) (void)co_await http.send(std::move(*request));  // the outcome is dropped
  }

  asio::awaitable<void> run() {
    // A client closed before the task began is noticed at the first tick.
    const bool closed_at_start = closed.borrow();
    co_await send("start");
    auto next_tick = env.clock->now() + kP2pHeartbeatPeriod;
    for (;;) {
      // Read on every pass too: a close that lands as a wait times out wakes nobody.
      if (!closed_at_start && closed.borrow()) break;
      const auto now = env.clock->now();
      if (now >= next_tick) {
        // Ticks that fell due during a request follow one another.
        next_tick += kP2pHeartbeatPeriod;
        if (closed.borrow()) break;
        co_await send("heartbeat");
        continue;
      }
      const auto wait = std::min<std::chrono::steady_clock::duration>(next_tick - now, env.clock_poll);
      const auto change = co_await rt::with_timeout(closed.changed(), wait);
      if (!change) continue;
      if (!*change || closed.borrow()) break;  // the client is gone, or closed
    }
    co_await send("end");
  }
};

std::string trimmed(std::string_view s) { return std::string(wevi_proto::unicode::trim_white_space(s)); }

}  // namespace

std::string_view classify_p2p_peer_kind(std::string_view endpoint) {
  if (endpoint.starts_with("[")) return "ipv6";
  if (endpoint.starts_with("udp://")) endpoint.remove_prefix(6);
  const auto v4 = parse_ipv4_socket_addr(endpoint);
  if (!v4) return "wan_p2p";
  const auto b = v4->to_bytes();
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return "sdwan";
  if (b[0] == 127 || ws::is_private_lan_ipv4(b)) return "lan";
  return "wan_p2p";
}

void maybe_spawn_p2p_session_telemetry(std::shared_ptr<const CloudClient> cloud,
                                       std::optional<std::string> access_token, std::string controller_device_id,
                                       std::string controller_device_name, std::string controller_os,
                                       std::string target_device_id,
                                       const std::shared_ptr<client::WrpZivaraClient>& client,
                                       wevi_proto::cloud::TransportPathKind path_kind, P2pTelemetryEnv env) {
  if (path_kind != wevi_proto::cloud::TransportPathKind::DirectP2p) return;
  if (!cloud || !access_token || !client) return;
  auto token = trimmed(*access_token);
  if (token.empty()) return;
  auto task = std::make_shared<TelemetryTask>(TelemetryTask{
      cloud->base_url() + "/v1/mesh/session-log", cloud->shared_http(), std::move(token),
      "p2p-" + vault::random_uuid_hyphenated(), trimmed(controller_device_id), trimmed(controller_device_name),
      trimmed(controller_os), trimmed(target_device_id), classify_p2p_peer_kind(client->identity.endpoint_url),
      env.clock->now(), client->shutdown_signal(), env});
  spawn_detached("wevi-p2p-telemetry",
                 [](std::shared_ptr<TelemetryTask> t) -> asio::awaitable<void> { co_await t->run(); }(std::move(task)));
}

}  // namespace wevi_zivara::cloud
