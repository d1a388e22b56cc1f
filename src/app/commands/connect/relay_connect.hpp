// The relayed connects: a known host moved onto the private cloud's relay
// room, a device of the account reached through an official relay by the
// cloud's ticket, and a host waiting in a room of a self-hosted node. None
// reuses a connected client: each call connects. The first two know the
// host and hold its connect lock across the connect (one connect per host
// at a time; a silent upgrade meanwhile gives up); the room connect knows
// only a code, and the registry insert settles overlaps (the later one
// wins). Each reached host is checked as checked_connect.hpp says; a typed
// PIN is the only PIN these paths use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/commands/connect/direct_connect.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

namespace relay_connect_text {
inline constexpr std::string_view kDirectPathHeld = "当前已建立 P2P 高速直连通道，系统禁止手动切换至官方中继";
inline constexpr std::string_view kNoPrivateCloud = "系统优先使用 P2P 直连通道，不支持手动强制切换至官方中继";
inline constexpr std::string_view kSignInFirst = "sign in to Wevi Cloud first to open a Relay session";
}  // namespace relay_connect_text

// `reconnect_host_via_relay`: the host (exact id) through the private
// cloud's room named by its peer code. Refused while its client is connected
// directly and no private cloud is configured, and without a private cloud
// at all. The old client's stream state is copied onto the new one, which
// then replaces it ("self_hosted_relay").
asio::awaitable<HostViewResult> reconnect_host_via_relay_inner(std::shared_ptr<ZivaraAppState> state,
                                                               std::string host_id,
                                                               std::optional<std::string> security_pin);

// `connect_cloud_relay_node`: a relay session for the target from the signed-in
// account's cloud, the certificate check of its relay (a refusal is the
// command's error, before any dial), then the relay connect with its ticket;
// `addr` is "relay://" + the target as given.
asio::awaitable<HostViewResult> connect_cloud_relay_node_inner(std::shared_ptr<ZivaraAppState> state,
                                                               std::string target_device_id,
                                                               std::optional<std::string> security_pin,
                                                               std::optional<std::string> preferred_official_node_id);

// `connect_self_hosted_room_node`: the room of a self-hosted node; the host
// in it must be the one the room's peer code names (white space and "-"
// removed). The view says "self_hosted_relay".
asio::awaitable<HostViewResult> connect_self_hosted_room_node_inner(std::shared_ptr<ZivaraAppState> state,
                                                                    std::string ws_url, std::string room_id,
                                                                    std::optional<std::string> access_key,
                                                                    std::optional<std::string> security_pin);

}  // namespace wevi_zivara_app_lib::commands
