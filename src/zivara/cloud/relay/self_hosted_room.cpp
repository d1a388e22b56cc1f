#include "zivara/cloud/relay/self_hosted_room.hpp"

#include "proto/cloud/private_node.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"

namespace wevi_zivara::cloud {

namespace proto = wevi_proto::cloud;
using wevi_proto::unicode::trim_white_space;

namespace {

std::expected<std::string, std::string> room_url_for(std::string_view role, std::string_view relay_address,
                                                     std::string_view room_id,
                                                     std::optional<std::string_view> access_key) {
  auto base = proto::normalize_private_node_ws_url(relay_address);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::string_view room = trim_white_space(room_id);
  if (room.empty()) return std::unexpected(std::string(relay_text::kEmptyRoom));
  auto key = proto::validate_self_hosted_access_key(access_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return *base + "/v1/relay/" + wevi_proto::url::percent_encode(room) + "?role=" + std::string(role) +
         "&token=" + wevi_proto::url::percent_encode(*key);
}

}  // namespace

std::expected<std::string, std::string> self_hosted_room_url(std::string_view relay_address, std::string_view room_id,
                                                             std::optional<std::string_view> access_key) {
  return room_url_for("controller", relay_address, room_id, access_key);
}

std::expected<std::string, std::string> self_hosted_room_host_url(std::string_view relay_address,
                                                                  std::string_view room_id,
                                                                  std::optional<std::string_view> access_key) {
  return room_url_for("host", relay_address, room_id, access_key);
}

std::expected<client::ConnectArgs, std::string> self_hosted_room_connect_args(SelfHostedRoomRequest request) {
  std::optional<std::string_view> key_in;
  if (request.access_key) key_in = *request.access_key;
  auto url = self_hosted_room_url(request.relay_address, request.room_id, key_in);
  if (!url) return std::unexpected(std::move(url.error()));
  client::ConnectArgs args;
  args.address = std::move(*url);
  args.client_name = std::move(request.controller_device_name);
  args.client_platform = std::move(request.controller_platform);
  args.security_pin = std::move(request.security_pin);
  // The key passed its check above, so the trimmed key is what the scope is made of.
  args.account_user_id = proto::private_node_scope_id(trim_white_space(*request.access_key));
  args.relay_kind = static_cast<std::uint8_t>(proto::TransportPathKind::SelfHostedRelay);
  return args;
}

asio::awaitable<client::ClientResult> connect_self_hosted_room(SelfHostedRoomRequest request,
                                                               client::ConnectContext ctx) {
  auto args = self_hosted_room_connect_args(std::move(request));
  if (!args) co_return client::ClientResult(std::unexpect, std::move(args.error()));
  auto op = client::connect_via_relay_with_account(std::move(*args), std::move(ctx));
  co_return co_await std::move(op);
}

}  // namespace wevi_zivara::cloud
