#pragma once
// What the agent asks of the controller's relay measurement, which lives in
// a library above this one (it uses the agent's admission rules) and installs
// these hooks when it is linked into the program: the relay round-trip
// warm-up once the device is registered, and forgetting the measurements on
// a change of network. Until installed, both do nothing.
//
// The hooks sit behind one lock, held only to copy them; they run without it.
#include <functional>
#include <string_view>

#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara::cloud {

struct RelayMeasureHooks {
  // Never waits on the network: starts a background measurement when needed.
  std::function<void(const CloudClient&, std::string_view access_token)> warm_official_relay_rtts;
  std::function<void()> clear_relay_measurements;
};

void install_relay_measure_hooks(RelayMeasureHooks hooks);
void warm_official_relay_rtts_hook(const CloudClient& client, std::string_view access_token);
void clear_relay_measurements_hook();

}  // namespace wevi_zivara::cloud
