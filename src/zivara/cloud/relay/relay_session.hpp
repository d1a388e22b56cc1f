#pragma once
// Asking the cloud for an official relay session between this controller and
// a target host: POST "/v1/mesh/relay/session" with the controller's hints
// (measured node RTTs, a preferred node, nodes that failed in this connect),
// answered by a ticket that names the relay URL and both sides' tokens.
#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/cloud/relay_session.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::RelayNodeRttProbe;
using wevi_proto::cloud::RelaySessionRequest;
using wevi_proto::cloud::RelaySessionTicket;

// The user's preference "prefer_official_relay_only", sent as `official_only`
// with every session request. Relaxed reads and writes.
inline std::atomic<bool> PREFER_OFFICIAL_RELAY_ONLY{false};

// Whether a cloud base runs on this machine: its parsed host is exactly
// "127.0.0.1", "localhost" or "[::1]" (letters in any case). A host that
// merely contains one of them ("localhost.example.net") does not count.
bool is_cloud_base_on_this_machine(std::string_view base);

namespace relay_text {
inline constexpr std::string_view kHostingDisabled =
    "target_hosting_disabled: 目标被控设备尚未开启「允许本机被控」，请在被控设备的安全中心开启被控开关后重试";
inline constexpr std::string_view kOfflineSignaling =
    "target_offline_signaling: "
    "目标被控设备当前未连接云端信令网关（可能已休眠、断网或退出客户端），请确认被控端在线后重试";
}  // namespace relay_text

struct RelaySessionHints {
  std::string target_device_id;                        // sent unchanged
  std::optional<std::string> controller_device_id;     // trimmed; left out when blank
  std::optional<std::string> controller_device_name;   // trimmed; left out when blank
  std::optional<std::string> controller_os;            // trimmed; left out when blank
  std::optional<std::string> preferred_relay_node_id;  // sent unchanged when given
  std::vector<RelayNodeRttProbe> node_rtts;            // ascending by RTT; left out when empty
  std::vector<std::string> exclude_node_ids;           // left out when empty
};

// The request body for these hints (`official_only` from
// PREFER_OFFICIAL_RELAY_ONLY, `require_wss` false).
RelaySessionRequest relay_session_request(const RelaySessionHints& hints);

// Sends the request (bearer token) through the resilient sender. Only 503 is
// retried: after 0.75 s and then 1.5 s, three requests at most. A ticket
// from a cloud not on this machine marks its controller URL as a public WAN
// relay target. Dropping the call abandons the exchange or the wait.
// Errors: "open relay session failed: <transport error>",
// relay_text::kHostingDisabled, relay_text::kOfflineSignaling,
// "open relay session rejected (<code> <reason>): <message>",
// "invalid relay session ticket: <reader error>".
asio::awaitable<std::expected<RelaySessionTicket, std::string>> open_relay_session_smart_with_controller(
    const CloudClient& cloud, std::string_view access_token, const RelaySessionHints& hints);

}  // namespace wevi_zivara::cloud
