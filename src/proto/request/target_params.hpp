// Params of the target, stream and capture requests.
#pragma once

#include <string>

#include "proto/json/decl.hpp"
#include "proto/request/method.hpp"

namespace wevi_proto::request {

// "list_targets": the host's targets; no params.
struct ListTargets {
  static constexpr WrpMethod kMethod = WrpMethod::ListTargets;
  friend bool operator==(const ListTargets&, const ListTargets&) = default;
};

// "unsubscribe_stream": stop the session's live stream; no params.
struct UnsubscribeStream {
  static constexpr WrpMethod kMethod = WrpMethod::UnsubscribeStream;
  friend bool operator==(const UnsubscribeStream&, const UnsubscribeStream&) = default;
};

// "start_target": start the target.
struct StartTarget {
  static constexpr WrpMethod kMethod = WrpMethod::StartTarget;
  std::string target_id;
  friend bool operator==(const StartTarget&, const StartTarget&) = default;
};
WEVI_JSON_RECORD(StartTarget);

// "stop_target": stop the target.
struct StopTarget {
  static constexpr WrpMethod kMethod = WrpMethod::StopTarget;
  std::string target_id;
  friend bool operator==(const StopTarget&, const StopTarget&) = default;
};
WEVI_JSON_RECORD(StopTarget);

// "get_system_telemetry": the host's telemetry, asked through this target
// (echoed in the answer).
struct GetSystemTelemetry {
  static constexpr WrpMethod kMethod = WrpMethod::GetSystemTelemetry;
  std::string target_id;
  friend bool operator==(const GetSystemTelemetry&, const GetSystemTelemetry&) = default;
};
WEVI_JSON_RECORD(GetSystemTelemetry);

}  // namespace wevi_proto::request
