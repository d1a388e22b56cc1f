#pragma once
// The LAN and WAN addresses a hosting device announces on the signaling
// channel (registration and every third heartbeat).
//
// The WAN list starts as the registration's own list, duplicates kept, and
// grows in a fixed order: IPv6 LAN addresses, the router mapping, the host
// UDP multiplexer ("udp://"), STUN and the cloud's whoami answer, each text
// added once. Only the multiplexer (120 ms) and STUN (140 ms) wait for the
// network; every other source answers from its cache.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace wevi_zivara::cloud {

// Where the addresses come from; production() reads the process's stores.
struct SignalAddrSources {
  std::function<std::vector<std::string>(std::uint16_t port)> lan_ips;
  std::function<std::vector<std::string>()> portmap_wan;
  std::function<asio::awaitable<std::vector<std::string>>(std::chrono::milliseconds bound)> mux_wan;
  // The public address a STUN server saw (its port is not used).
  std::function<asio::awaitable<std::optional<asio::ip::address>>(std::chrono::milliseconds budget)> stun;
  // The cloud's last whoami answer for the base, without waiting.
  std::function<std::optional<std::string>(std::string_view base)> whoami;

  static SignalAddrSources production();
};

struct HostSignalAddrs {
  std::vector<std::string> lan_addrs;
  std::vector<std::string> wan_addrs;
};

inline constexpr std::chrono::milliseconds kMuxWanBound{120};
inline constexpr std::chrono::milliseconds kStunBudget{140};

// Never fails: a source that is off, empty or failing adds nothing.
asio::awaitable<HostSignalAddrs> collect_host_signal_addrs(std::string base, std::vector<std::string> seed_wan,
                                                           std::uint16_t wrp_port, const SignalAddrSources& sources);

// "a.b.c.d:port" or "[v6]:port".
std::string socket_addr_text(const asio::ip::address& ip, std::uint16_t port);

}  // namespace wevi_zivara::cloud
