#pragma once
// Where a smart connect that succeeded starts the telemetry of a direct
// session. Until that telemetry is built, nothing is started.
#include <memory>
#include <optional>
#include <string>

#include "zivara/client/client.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/connect/probe_stage.hpp"

namespace wevi_zivara::cloud {

void maybe_spawn_p2p_session_telemetry(const CloudClient* cloud, const std::optional<std::string>& access_token,
                                       const std::string& target_device_id,
                                       const std::shared_ptr<client::WrpZivaraClient>& client, TransportPathKind kind);

}  // namespace wevi_zivara::cloud
