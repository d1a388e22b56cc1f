// Signing another desktop of the account out of it: through a connection
// already open to it, by connecting to the LAN addresses the UI knows for it,
// and through the cloud; it is done when any of them succeeded.
//
// A LAN address proves nothing by itself: whoever answers there must be the
// desktop asked for (its host id, and the key a bookmark of that id pinned),
// else it is let go before it is asked anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kSignOutThisDevice = "本机请直接使用账号卡片中的退出按钮";
inline constexpr std::string_view kSignOutUnreachable =
    "无法触达目标电脑执行退出账号（请确保目标电脑在线或处于同一局域网）";
inline constexpr std::string_view kSignOutClientName = "Wevi-Mobile-Admin";
inline constexpr std::string_view kSignOutCallerPlatform = "android";
// Each LAN address gets this long to connect; at most this many are tried.
inline constexpr std::chrono::milliseconds kSignOutLanConnectLimit{1200};
inline constexpr std::size_t kSignOutMaxLanAddrs = 16;

// The LAN addresses worth trying, in their order: blank ones and those ending
// in ":0" left out, at most `kSignOutMaxLanAddrs`.
std::vector<std::string> sign_out_lan_candidates(const std::optional<std::vector<std::string>>& lan_addrs);

// Null on success; else the first error remembered (the open connection's,
// then the cloud's) or `kSignOutUnreachable`.
asio::awaitable<std::expected<void, std::string>> zivara_sign_out_desktop_device(
    std::shared_ptr<ZivaraAppState> state, std::string target_device_id,
    std::optional<std::vector<std::string>> lan_addrs);

}  // namespace wevi_zivara_app_lib::commands
