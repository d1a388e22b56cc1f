#pragma once
// The smart connect race: a mesh node's candidates gathered, ranked and
// split; the direct stage first, the relay stage after a head start; a
// direct success shortly after a relay success still replaces it; the
// winner finished, every loser torn down.
//
// The relay stage is a `RelayStage` function object: the one in the race's
// environment, else the process-wide one given to `register_relay_stage`,
// else a stage that yields kRelayUnavailable at once. An unavailable relay
// never decides the race's error: a race whose direct stage fails then
// ends with the direct stage's error.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/self_hosted_relay.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/connect/candidates.hpp"
#include "zivara/cloud/connect/direct_stage.hpp"
#include "zivara/cloud/connect/probe_stage.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::string_view kSelfConnection = "self_connection_forbidden: 不能远程连接本机自身";
inline constexpr std::string_view kRelayUnavailable = "relay unavailable";

// What the relay stage is handed. It owns all of it: a race that another
// stage won cancels the relay stage and returns without waiting for it, so
// the stage may still run after the race's caller has gone.
struct RelayStageInputs {
  std::optional<std::string> security_pin;
  bool trust_this_device = false;  // the hello asks the host to trust this controller from now on
  std::string controller_device_id, controller_device_name, controller_os;
  std::string target_device_id;
  std::shared_ptr<const CloudClient> cloud;
  std::optional<std::string> access_token;
  std::optional<std::string> scope_id;
  std::optional<wevi_proto::cloud::SelfHostedRelayNode> self_hosted_relay;
  std::optional<std::string> preferred_official_relay_node_id;
  // The race's attempt id and expected host id, for the relay connects.
  client::ConnectContext context;
};
// Yields (guard, OfficialRelay or SelfHostedRelay) or an error text.
using RelayStage = std::function<asio::awaitable<StageResult>(RelayStageInputs)>;

// The relay stage of races whose environment names none.
void register_relay_stage(RelayStage stage);
RelayStage registered_relay_stage();

struct SmartConnectEnv {
  // This controller's network, read once per race.
  std::function<LocalNetView(const CloudClient* cloud)> local_net;
  DirectStageEnv direct;
  RelayStage relay;  // empty: registered_relay_stage()

  static SmartConnectEnv production();
};

struct SmartConnectInputs {
  std::optional<std::string> security_pin;
  bool trust_this_device = false;  // the hello asks the host to trust this controller from now on
  std::string controller_device_id, controller_device_name, controller_os;
  wevi_proto::cloud::MeshNodeSummary target;
  const CloudClient* cloud = nullptr;  // borrowed for the race
  std::optional<std::string> access_token;
  std::optional<std::string> scope_id;
  const wevi_proto::cloud::SelfHostedRelayNode* self_hosted_relay = nullptr;
  std::optional<std::string> preferred_official_relay_node_id;
  bool silent = false;  // no relay and no interactive authentication
  // The lease, environment and attempt id of the connects.
  client::ConnectContext context;
  SmartConnectEnv env = SmartConnectEnv::production();
};

// The race itself, without the host identity check of the outer wrapper.
// Runs on a strand or a single-threaded context (the outer wrapper gives it a
// strand of its own).
asio::awaitable<RaceResult> smart_connect_mesh_node_internal_unboxed(const SmartConnectInputs& in);

}  // namespace wevi_zivara::cloud
