#pragma once
// What the hole-punch step and its address exchange work with: the
// process-wide stores by default, a test's own instances otherwise.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zivara/cloud/agent/punch_limits.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/ifaces/os_source.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/udp_stream/client.hpp"
#include "zivara/ws/client.hpp"

namespace wevi_zivara::cloud {

struct PunchEnv {
  const rt::Clock* clock = &rt::system_clock();
  // Waits, for at most the given time, for a refresh of the network profile
  // from the cloud that is still running: the STUN servers to ask are the
  // ones it brings.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> profile_settled =
      net_profile::await_network_profile_refreshes;
  // The network profile, the UDP preflight, the STUN searches and their cache.
  preflight::Preflight* preflight = &preflight::process_preflight();
  PunchHoleCooldown* cooldown = &punch_hole_cooldown();
  // Where a punched socket is kept for the connect that follows; none: the
  // list of the socket's own I/O context, which the connect takes it from.
  udp_stream::PunchedSocketList* punched = nullptr;
  // This machine's interfaces, for the advertised and fingerprinted addresses.
  ifaces::InterfaceSource os = ifaces::InterfaceSource::system();
  // The public address the cloud last saw this device under, without waiting.
  std::function<std::optional<std::string>(const CloudClient&)> cloud_seen_address = [](const CloudClient& c) {
    return c.cached_whoami_nonblocking();
  };
  // The one-off signaling connection's dialing.
  std::function<ws::ClientEnv()> ws_env = ws::ClientEnv::production;
};

}  // namespace wevi_zivara::cloud
