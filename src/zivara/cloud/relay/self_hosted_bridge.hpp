#pragma once
// Asking the target host, through the cloud's signaling channel, to join a
// fresh room on the user's self-hosted relay. Best effort: the controller
// joins the room right away and the relay pairs the two sides when the host
// arrives, so no outcome of this step stops the connect.
#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

namespace wevi_zivara::cloud {

inline constexpr std::chrono::milliseconds kBridgeBrokerWait{450};

struct SelfHostedBridgeRequest {
  std::string cloud_base;
  std::string access_token;  // the cloud session's
  std::string controller_device_id;
  std::string target_device_id;
  std::string session_id;
  std::string relay_ws_url;  // the room, without role or token
  std::string host_token;    // the relay's validated access key
};

// Through this process's live signaling connection for the base and token
// when there is one and it answers within 0.45 s; otherwise on a one-off
// signaling connection: `authenticate_session`, `ephemeral_self_hosted_bridge`
// and a Close, without waiting for an answer. Errors (for the caller to
// drop): the broker's answer, "signal connect failed: <error>", a write's.
asio::awaitable<std::expected<void, std::string>> bridge_via_self_hosted_signal(SelfHostedBridgeRequest request);

}  // namespace wevi_zivara::cloud
