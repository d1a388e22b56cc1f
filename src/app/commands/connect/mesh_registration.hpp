#pragma once
// This device's place in the account's cloud mesh: every call with a
// complete account (cloud address, access token and lease, whatever
// `signed_in` says) starts a new mesh agent with a fresh registration and
// stops the one it replaces; a call without one changes nothing. Called by
// the account commands (hosting started or stopped, options changed, the
// device renamed, the cloud session refreshed) on the runtime's threads.
#include "app/state/app_state.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "zivara/cloud/agent/agent_config.hpp"

namespace wevi_zivara_app_lib::commands {

// Hosting is active while the local host listens and its shield is not paused.
bool hosting_active(const agent_host::LocalAgentHostBackend& backend);

// The registration: this device's id, name and host key, "linux",
// "linux_desktop", "full", the PIN setting; while hosting, the listening
// port, the LAN addresses and the target list (else 0 and nothing). No WAN
// addresses (the agent finds those).
wevi_proto::cloud::MeshDeviceRegistration mesh_device_registration(ZivaraAppState& state, bool hosting);

// Binds the host backend to the lease's user, spawns the agent (given the
// host backend only while hosting) and swaps it into the state's slot; the
// previous agent is told to stop before the new one is stored. When the
// slot's lock is poisoned the new agent is stopped at once and the slot
// keeps what it had. Never fails.
void sync_cloud_mesh_registration_inner(ZivaraAppState& state, wevi_zivara::cloud::MeshAgentEnv env = {});

}  // namespace wevi_zivara_app_lib::commands
