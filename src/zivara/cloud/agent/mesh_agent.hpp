#pragma once
// The mesh agent of a signed-in device: one task that keeps the signaling
// WebSocket to the cloud open. It tries the resolved base addresses in turn,
// registers the device (its targets and addresses), runs the session loop
// (signal_session.hpp) and pauses 1.2 s between connections, until it is
// told to stop or the cloud revokes the device.
//
// Outside a runtime the agent gets the thread "wevi-cloud-signal" with a
// single-threaded runtime of its own; inside one it is a task there.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/cloud/mesh_registration.hpp"
#include "zivara/cloud/agent/agent_config.hpp"
#include "zivara/cloud/agent/mesh_handle.hpp"
#include "zivara/ws/client.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::chrono::milliseconds kReconnectPause{1200};
inline constexpr std::chrono::seconds kRegisterRetryWait{2};

// "https://" gives "wss://", "http://" (either in any case) or no scheme
// gives "ws://"; blanks and trailing "/" are removed; "/v1/signal" follows.
std::string http_base_to_ws_signal(std::string_view base);

// The signaling WebSocket of the cloud at `base` (its first message carries the account's
// token): refused before any connection when it would be plain ws to another machine
// (plain_http.hpp), with the text that says why and what to do.
asio::awaitable<rt::IoResult<std::pair<ws::WsStream, std::vector<std::uint8_t>>>> connect_signal_ws(
    std::string_view base, ws::ClientEnv env = ws::ClientEnv::production());

// Starts the agent and returns at once.
CloudMeshHandle spawn_cloud_mesh_agent(std::string base, std::string access_token,
                                       wevi_proto::cloud::MeshDeviceRegistration registration,
                                       std::shared_ptr<server::ZivaraHostBackend> backend, MeshAgentEnv env = {});

}  // namespace wevi_zivara::cloud
