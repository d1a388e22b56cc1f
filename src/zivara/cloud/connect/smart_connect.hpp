#pragma once
// The entry points of smart connect: the race run under one connect-attempt
// id, with the target's device id as the expected host of the connects the
// race makes itself, and the host that was reached checked against the mesh
// directory before its client is handed out.
#include <asio/awaitable.hpp>

#include "zivara/cloud/connect/race.hpp"

namespace wevi_zivara::cloud {

// "HOST_IDENTITY_MISMATCH: ..." naming the expected and the reached host.
std::string smart_connect_identity_mismatch_text(std::string_view expected, std::string_view actual);

// The race with the identity check: a host other than the target is
// disconnected and refused (a pin made for it during this race is removed,
// an older one stays); on first contact with the target, its key is checked
// against the directory's `public_key_hex`.
asio::awaitable<RaceResult> smart_connect_mesh_node_internal(SmartConnectInputs in);

// The same with silent off; a direct success starts the session telemetry.
asio::awaitable<RaceResult> smart_connect_mesh_node(SmartConnectInputs in);

}  // namespace wevi_zivara::cloud
