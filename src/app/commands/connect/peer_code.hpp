// `connect_private_cloud_peer_id`: connecting to a device by the nine-digit
// peer code the user typed (or its full device id), wherever it is: an
// already connected client, the cloud's peer directory, the private cloud
// (its peer list, else its relay room) or, without one, a LAN scan. And the
// texts and tests of typed codes and endpoints the other connects share.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/connect/direct_connect.hpp"
#include "app/state/app_state.hpp"
#include "zivara/discovery/lan_wire.hpp"

namespace wevi_zivara_app_lib::commands {

namespace peer_code_text {
inline constexpr std::string_view kEnterCode = "请输入远端设备识别码";
inline constexpr std::string_view kSignInOrLan =
    "请先登录维微账号（走官方节点），或在局域网内输入 IP:Port / 配置自建节点";
inline constexpr std::string_view kNotFound =
    "未找到该识别码对应的在线设备（请确认对方已开启允许本机被控，且识别码输入无误）";
}  // namespace peer_code_text

inline constexpr std::chrono::milliseconds kResolvedScanWindow{260};
inline constexpr std::chrono::milliseconds kResolveFailedScanWindow{500};
inline constexpr std::chrono::milliseconds kSignedOutScanWindow{600};

// The typed text with every white-space character (Unicode's, U+3000
// included) and every "-" removed, wherever they stand.
std::string clean_peer_code(std::string_view typed);

// The values a typed peer id gives.
struct TypedPeer {
  std::string typed;       // trimmed
  std::string code;        // clean_peer_code of it
  std::string lookup_key;  // the code, or the typed text when the code is empty
};
TypedPeer typed_peer(std::string_view peer_id);

// True for an "a.b.c.d:port" on loopback or a private IPv4 LAN (10/8,
// 172.16/12, 192.168/16, 169.254/16) and for "[::1]:port"; false for
// anything else, a "ws://" or "wss://" address and an address without port.
bool is_private_lan_endpoint_str(std::string_view endpoint);

struct PeerCodeEnv {
  // Where LAN scans look (tests: a namespace's port).
  wevi_zivara::discovery::LanDiscoveryNet lan = wevi_zivara::discovery::LanDiscoveryNet::production();
  std::uint16_t lan_port = 0;  // 0: the discovery port
};

// The command's body; the connect lock is "peer:" + the lookup key.
asio::awaitable<HostViewResult> connect_private_cloud_peer_id_inner(std::shared_ptr<ZivaraAppState> state,
                                                                    std::string peer_id,
                                                                    std::optional<std::string> security_pin,
                                                                    PeerCodeEnv env = {});

}  // namespace wevi_zivara_app_lib::commands
