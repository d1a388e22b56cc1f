// The private cloud: one self-hosted node, given by address and access key,
// in whose relay room this device waits under its own peer code, and which
// the peer-code and mesh connects use as a relay. Its configuration is kept
// in "standby_self_hosted.json" (0600, replaced atomically) and held in the
// application state; readers take the held one, else the file.
//
// Setting it proves node and key first: one GET of the node's peer list
// with the key in the "x-wevi-relay-key" header (never in the URL), 4 s.
// Nothing is stored before the node accepted the key.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "proto/cloud/self_hosted_relay.hpp"
#include "proto/json/decl.hpp"
#include "zivara/cloud/client/http.hpp"

namespace wevi_zivara_app_lib::commands {

namespace private_cloud_text {
inline constexpr std::string_view kWrongKey = "自建私有节点密钥错误（Access Key 不匹配）";
inline constexpr std::string_view kRateLimited = "密钥错误尝试过于频繁，已被节点临时限流，请稍后再试";
// "无法连接自建私有节点 (<address>): <HTTP client's text>"
std::string unreachable(std::string_view ws_url, std::string_view why);
// A node address without a scheme naming a public host or a host name.
inline constexpr std::string_view kNeedsWss =
    "公网或域名形式的自建节点地址必须写明 wss://（例如 wss://relay.example.com），未写协议的地址只用于局域网或本机节点";
}  // namespace private_cloud_text

inline constexpr std::chrono::seconds kPrivateNodeProbeTimeout{4};
inline constexpr std::string_view kPrivateCloudRelayId = "private-cloud";
inline constexpr std::string_view kPrivateCloudRelayName = "Private Cloud";

// What the UI is shown of the private cloud.
struct PrivateCloudStatusView {
  bool enabled = false;   // a configuration exists
  std::string ws_url;     // "" without one
  bool has_key = false;   // its access key is not blank
  std::string peer_code;  // this device's
  std::string device_id;  // this device's
  friend bool operator==(const PrivateCloudStatusView&, const PrivateCloudStatusView&) = default;
};
WEVI_JSON_RECORD(PrivateCloudStatusView);

// The held configuration, else (none held, or its lock poisoned) the file's.
std::optional<wevi_zivara::cloud::StandbySelfHostedConfig> private_cloud_config(ZivaraAppState& state);

// The configuration as a relay smart connect can use: id "private-cloud",
// name "Private Cloud", its address and key, no server key.
wevi_proto::cloud::SelfHostedRelayNode private_cloud_relay(const wevi_zivara::cloud::StandbySelfHostedConfig& config);

PrivateCloudStatusView current_private_cloud_status(ZivaraAppState& state);

// The local host backend follows the configuration: its self-hosted flag
// (a private cloud or a saved relay), and, while the account holds no lease,
// its bound owner scope (the private cloud's scope id, none without a key).
// While this device hosts (its listener up, not paused) and a private cloud
// is configured, the standby link runs (`start_private_cloud_standby`),
// otherwise it is stopped, so that the link always follows the
// configuration and hosting.
void reconfigure_private_cloud_standby(ZivaraAppState& state);

// Starts the standby link (zivara/cloud/relay/standby_link.hpp): this
// device waits in the node's room of its own peer code, the node's key in
// the URL, and the state's link slot holds the room URL and the link's stop
// signal. A link already running for the same URL is kept, its leg in the
// room with it, unless it pauses after a failed leg; any other is told to
// stop. A configuration without a valid key or address starts nothing and
// stops the running link.
void start_private_cloud_standby(ZivaraAppState& state, const wevi_zivara::cloud::StandbySelfHostedConfig& config);

// Tells the running standby link to stop: its legs leave the room.
void stop_private_cloud_standby(ZivaraAppState& state);

// Signed out (a poisoned account lock counts so) with saved relays.
bool is_pure_self_hosted_or_community_mode(ZivaraAppState& state);

// The node address as it is stored: `normalize_private_node_ws_url`, except
// that an address typed without a scheme must name a private LAN or
// loopback host (a literal address, or "localhost"); anything else needs an
// explicit scheme (private_cloud_text::kNeedsWss).
std::expected<std::string, std::string> normalize_private_cloud_address(std::string_view typed);

// What the node's answer to the probe means: 2xx proves the node (the body is
// not read), 401 the wrong key, 429 the rate limit, any other status the
// text extract_err_message makes of status and body.
std::expected<void, std::string> judge_private_node_probe(long status, std::string_view body);

struct PrivateNodeProbeEnv {
  std::optional<wevi_zivara::cloud::HttpClient> http;  // none: the cloud layer's preferred client
  std::chrono::milliseconds timeout = kPrivateNodeProbeTimeout;
};

// GET <node's HTTP base>/v1/self-hosted/peers with the trimmed key in
// "x-wevi-relay-key", within the time-out; the key is checked first (no
// request for a refused one).
asio::awaitable<std::expected<void, std::string>> probe_private_node_connection(std::string ws_url,
                                                                                std::string access_key,
                                                                                PrivateNodeProbeEnv env = {});

// `set_private_cloud_config`: address, key, probe, then the file (room: this
// device's peer code), the held value and the backend's reconfiguration; the
// status. Error texts in that order; a refusal changes nothing.
asio::awaitable<std::expected<PrivateCloudStatusView, std::string>> set_private_cloud_config_inner(
    std::shared_ptr<ZivaraAppState> state, std::string node_addr, std::optional<std::string> access_key,
    PrivateNodeProbeEnv env = {});

// `clear_private_cloud_config`: the file removed, the held value emptied, the
// backend reconfigured; the status. Never fails.
PrivateCloudStatusView clear_private_cloud_config(ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
