// A smart connect race kept on the networks a test made, since nothing of a test or
// benchmark may leave this machine:
//
//   auto env = wevi_zivara::cloud::SmartConnectEnv::production();
//   wevi_test::without_hole_punching(env);   the punch step asks the process's STUN servers
//                                            (public names) for its mapping
//   wevi_test::without_lan_broadcasts(env);  the instant LAN probe sends to the LAN's
//                                            broadcast addresses; outside a test's namespaces
//                                            it answers nothing, at once
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/cloud/connect/race.hpp"

namespace wevi_test {

inline void without_hole_punching(wevi_zivara::cloud::SmartConnectEnv& env) {
  env.local_net = [view = env.local_net](const wevi_zivara::cloud::CloudClient* c) {
    auto v = view(c);
    v.profile.enable_udp_hole_punch = false;
    v.profile.enable_stun_discovery = false;
    v.udp_open = false;
    return v;
  };
}

inline void without_lan_broadcasts(wevi_zivara::cloud::SmartConnectEnv& env) {
  env.direct.instant_lan_probe = [](std::string, std::vector<std::string>,
                                    std::uint64_t) -> asio::awaitable<std::optional<std::string>> {
    co_return std::nullopt;
  };
}

}  // namespace wevi_test
