#pragma once
// Reaching a host through a room of the user's own relay, without a cloud
// session: controller and host meet under a room id (the host's device code
// or a room number) and the controller shows the relay's access key in its
// room URL.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zivara/client/connect.hpp"

namespace wevi_zivara::cloud {

namespace relay_text {
inline constexpr std::string_view kEmptyRoom = "远端设备识别码 / 房间号不能为空";
}  // namespace relay_text

// "{relay base}/v1/relay/{room}?role=controller&token={key}", the room and
// the key percent-encoded. Checks in this order, each ending the call with
// its text: the address (normalize_private_node_ws_url), the room id (blank:
// relay_text::kEmptyRoom), the access key (validate_self_hosted_access_key).
// The room is trimmed; its encoding leaves a plain id unchanged, so that a
// room cannot add a query or path of its own.
std::expected<std::string, std::string> self_hosted_room_url(std::string_view relay_address, std::string_view room_id,
                                                             std::optional<std::string_view> access_key);

// The same room as the host dials it to wait there: "role=host" in place of
// "role=controller", the same checks.
std::expected<std::string, std::string> self_hosted_room_host_url(std::string_view relay_address,
                                                                  std::string_view room_id,
                                                                  std::optional<std::string_view> access_key);

struct SelfHostedRoomRequest {
  std::optional<std::string> security_pin;
  std::string relay_address;  // "ws://", "wss://", "http://", "https://" URL, or host[:port]
  std::string room_id;
  std::string controller_device_name;
  std::string controller_platform;
  std::optional<std::string> access_key;
};

// The relay connect's arguments for the room: the room URL as above, the
// scope id of the key as account identity, no cloud token, the self-hosted
// relay path kind; or the first check's text.
std::expected<client::ConnectArgs, std::string> self_hosted_room_connect_args(SelfHostedRoomRequest request);

// Runs our controller's relay connect with those arguments. Nothing is
// retried or stored. The result is the connect's (its error text unchanged)
// or the first check's text.
asio::awaitable<client::ClientResult> connect_self_hosted_room(SelfHostedRoomRequest request,
                                                               client::ConnectContext ctx = {});

}  // namespace wevi_zivara::cloud
