#pragma once
// The UPnP IGD client: three SSDP searches, the device description, the WAN
// connection service, GetExternalIPAddress, then AddPortMapping for UDP and
// TCP of the same port. Blocking; it runs inside the refresh on the blocking
// pool, keeps no state, logs nothing and never deletes a mapping.
//
// It only talks to the local network: SSDP answers, the description address
// and control URLs must be private IPv4 addresses, and every SOAP call goes to
// the description's own address. Waits: 160 ms per SSDP receive inside a
// 180 ms window, then the HTTP bounds of lan_http.hpp for one GET and at most
// three POSTs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zivara/portmap/addr.hpp"
#include "zivara/portmap/lan_http.hpp"
#include "zivara/portmap/mapping.hpp"
#include "zivara/portmap/udp_socket.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::portmap {

inline constexpr std::chrono::milliseconds kSsdpReceiveTimeout{160};
inline constexpr std::chrono::milliseconds kSsdpWindow{180};
inline constexpr std::size_t kSsdpReceiveBuffer = 2048;

struct UpnpConfig {
  Endpoint4 ssdp_destination{{239, 255, 255, 250}, 1900};
  const rt::Clock* clock = &rt::system_clock();
  // How long the search waits for answers, and each receive within it.
  std::chrono::milliseconds ssdp_window = kSsdpWindow;
  std::chrono::milliseconds ssdp_receive_timeout = kSsdpReceiveTimeout;
  HttpLimits http;  // the description and SOAP exchanges
};

// The description address of the first answer with a Location line from a
// private IPv4 source within the window; none on a receive error (the
// socket's time-out included) or when the window closes first.
std::optional<std::string> await_ssdp_location(UdpSocket& socket, const rt::Clock& clock,
                                               std::chrono::milliseconds window = kSsdpWindow);

// `local` is the first private IPv4 address of this machine, `port` the
// listener's port, mapped to the same external port for UDP and TCP.
std::optional<RouterMapping> try_upnp_igd(const Ipv4& local, std::uint16_t port, const UpnpConfig& config = {});

}  // namespace wevi_zivara::portmap
