#pragma once
// What the mesh agent is started with: the account's inputs and the
// environment it works in (clock, base resolution, WebSocket dialing,
// address sources, network profile cache), production values by default.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "proto/cloud/mesh_registration.hpp"
#include "zivara/cloud/agent/punch_handling.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/cloud/agent/signal_addrs.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/relay_certs.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/ws/client.hpp"

namespace wevi_zivara::cloud {

struct MeshAgentEnv {
  const rt::Clock* clock = &rt::system_clock();
  // The longest real wait between two readings of the clock, so that a
  // clock that moves by other means than time is noticed.
  std::chrono::milliseconds clock_poll{1000};
  std::function<ResolvedCloudBase(std::string_view)> resolve_bases = resolve_effective_cloud_base_url;
  std::function<ws::ClientEnv()> ws_env = ws::ClientEnv::production;
  SignalAddrSources addrs = SignalAddrSources::production();
  net_profile::NetworkProfileCache* profiles = &net_profile::process_network_profile_cache();
  // What the relay-open admission reads and `registered` fills: the relay
  // certificates, the pinned authority key, the trusted self-hosted relays.
  OfficialRelayCertCache* relay_certs = &official_relay_cert_cache();
  AuthorityKeyPin key_pin = AuthorityKeyPin::process();
  const TrustedSelfHostedAuthorities* self_hosted = &trusted_self_hosted_authorities();
  PunchSources punch = PunchSources::production();
};

struct MeshAgentConfig {
  std::string base;  // as configured for the account
  std::string access_token;
  wevi_proto::cloud::MeshDeviceRegistration registration;
  std::shared_ptr<server::ZivaraHostBackend> backend;  // absent on a device that does not host
  MeshAgentEnv env;
};

}  // namespace wevi_zivara::cloud
